// The abstract I/O service: attach links, create clients on them.
//
// Order of use: attach a link's receive side before making clients that
// receive on it (a receive client, or a send client with a receive
// callback), attach its send side before making send clients on it; destroy
// a link's clients before detaching its receive side. Each step out of that
// order raises ixo::runtime_error naming the link and the missing step, and
// changes nothing; the service goes on serving its other users.
//
// Frames (frame_buff::uptr): the unique pointer's deleter does nothing, so a
// frame goes back to its pool only through a release call. A frame a client
// hands out (get_recv_buff, get_send_buff) is the caller's until it gives it
// back with the same client's release call; a frame that is reset or
// dropped instead is lost to the client (its working set shrinks by one,
// until the client is destroyed) and its buffer to the pool.
#pragma once

#include <ixolib/transport/io_if.hpp>
#include <ixolib/transport/link_if.hpp>
#include <functional>
#include <memory>

namespace ixo { namespace transport {

class io_service
{
public:
    using sptr = std::shared_ptr<io_service>;

    // Called by the worker with each received frame: return false to decline
    // it (it is offered to the next client); return true and leave the frame
    // set to accept it for delivery, or take the frame (move it out) to keep
    // it: a kept frame is the callback's to release to the link. A client
    // whose rings are full when it accepts a frame does not get it: the
    // frame is dropped and counted (drop_recv_ring_full).
    using recv_callback_t = std::function<bool(frame_buff::uptr&, recv_link_if*, send_link_if*)>;
    // Called by the worker with each frame the receive client released.
    using recv_fc_callback_t = std::function<void(frame_buff::uptr, recv_link_if*, send_link_if*)>;
    // Called by the worker with each frame to transmit.
    using send_callback_t = std::function<void(frame_buff::uptr, send_link_if*)>;
    // Asked before each transmit with the link's frame size; false holds back.
    using send_fc_callback_t = std::function<bool(const size_t)>;

    virtual void attach_recv_link(recv_link_if::sptr link) = 0;
    virtual void attach_send_link(send_link_if::sptr link) = 0;
    virtual void detach_recv_link(recv_link_if::sptr link) = 0;
    virtual void detach_send_link(send_link_if::sptr link) = 0;

    virtual send_io_if::sptr make_send_client(send_link_if::sptr send_link,
        size_t num_send_frames,
        send_callback_t cb,
        recv_link_if::sptr recv_link,
        size_t num_recv_frames,
        recv_callback_t recv_cb,
        send_fc_callback_t fc_cb) = 0;

    virtual recv_io_if::sptr make_recv_client(recv_link_if::sptr data_link,
        size_t num_recv_frames,
        recv_callback_t cb,
        send_link_if::sptr fc_link,
        size_t num_send_frames,
        recv_fc_callback_t fc_cb) = 0;

    // The usual clients in one line. A receive client that accepts every
    // frame (or asks recv_cb) and gives each released frame back to the
    // link; a send client whose frames go out through the link (fc_cb, if
    // given, asked before each). num_frames 0: the link's frame count.
    recv_io_if::sptr make_recv_client(
        recv_link_if::sptr link, size_t num_frames = 0, recv_callback_t recv_cb = nullptr)
    {
        if (num_frames == 0 && link)
            num_frames = link->get_num_recv_frames();
        if (!recv_cb)
            recv_cb = accept_frame;
        return make_recv_client(std::move(link), num_frames, std::move(recv_cb), nullptr, 0, release_to_link);
    }
    send_io_if::sptr make_send_client(
        send_link_if::sptr link, size_t num_frames = 0, send_fc_callback_t fc_cb = nullptr)
    {
        if (num_frames == 0 && link)
            num_frames = link->get_num_send_frames();
        return make_send_client(
            std::move(link), num_frames, send_through_link, nullptr, 0, nullptr, std::move(fc_cb));
    }

    // The defaults of the short forms, for the full ones.
    static bool accept_frame(frame_buff::uptr&, recv_link_if*, send_link_if*) { return true; }
    static void release_to_link(frame_buff::uptr frame, recv_link_if* link, send_link_if*)
    {
        link->release_recv_buff(std::move(frame));
    }
    static void send_through_link(frame_buff::uptr frame, send_link_if* link)
    {
        link->release_send_buff(std::move(frame));
    }

    virtual ~io_service() = default;
};

}} // namespace ixo::transport
