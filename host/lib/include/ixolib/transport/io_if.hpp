// Client interfaces: how a user takes and returns frames on one link side.
#pragma once

#include <ixolib/transport/frame_buff.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace ixo { namespace transport {

class recv_io_if
{
public:
    using sptr = std::shared_ptr<recv_io_if>;

    virtual ~recv_io_if() = default;
    // A received frame; timeout in ms: 0 = do not wait, negative = no limit.
    // Null when none came in time.
    virtual frame_buff::uptr get_recv_buff(int32_t timeout_ms) = 0;
    // Gives a frame back; ownership passes to the client.
    virtual void release_recv_buff(frame_buff::uptr buff) = 0;

protected:
    recv_io_if(size_t num_send_frames, size_t num_recv_frames)
        : _num_send_frames(num_send_frames), _num_recv_frames(num_recv_frames)
    {
    }
    size_t _num_send_frames;
    size_t _num_recv_frames;
};

class send_io_if
{
public:
    using sptr = std::shared_ptr<send_io_if>;

    virtual ~send_io_if() = default;
    // An empty frame to fill; timeout as for recv_io_if::get_recv_buff.
    virtual frame_buff::uptr get_send_buff(int32_t timeout_ms) = 0;
    virtual bool wait_for_dest_ready(size_t num_bytes, int32_t timeout_ms) = 0;
    // Hands a filled frame over for sending; ownership passes to the client.
    virtual void release_send_buff(frame_buff::uptr buff) = 0;

protected:
    send_io_if(size_t num_send_frames, size_t num_recv_frames)
        : _num_send_frames(num_send_frames), _num_recv_frames(num_recv_frames)
    {
    }
    size_t _num_send_frames;
    size_t _num_recv_frames;
};

}} // namespace ixo::transport
