// The abstract I/O service: attach links, create clients on them.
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
    // set to accept it for delivery, or take the frame (reset it) to keep it.
    using recv_callback_t =
        std::function<bool(frame_buff::uptr&, recv_link_if*, send_link_if*)>;
    // Called by the worker with each frame the receive client released.
    using recv_fc_callback_t =
        std::function<void(frame_buff::uptr, recv_link_if*, send_link_if*)>;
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

    virtual ~io_service() = default;
};

}} // namespace ixo::transport
