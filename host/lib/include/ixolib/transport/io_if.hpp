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
    // Up to n received frames into frames, oldest first; waits as
    // get_recv_buff for the first one only. The number taken: 0 when none
    // came in time. A client may move the whole burst in one ring operation.
    virtual size_t get_recv_buffs(frame_buff** frames, size_t n, int32_t timeout_ms)
    {
        size_t got = 0;
        for (; got < n; ++got) {
            frames[got] = get_recv_buff(got == 0 ? timeout_ms : 0).release();
            if (frames[got] == nullptr)
                break;
        }
        return got;
    }
    // Gives n frames back in order (null entries are skipped); ownership
    // passes to the client.
    virtual void release_recv_buffs(frame_buff* const* frames, size_t n)
    {
        for (size_t i = 0; i < n; ++i)
            release_recv_buff(frame_buff::uptr(frames[i]));
    }

protected:
    recv_io_if(size_t num_send_frames, size_t num_recv_frames)
        : _num_send_frames(num_send_frames)
        , _num_recv_frames(num_recv_frames)
    {}
    size_t _num_send_frames;
    size_t _num_recv_frames;
};

class send_io_if
{
public:
    using sptr = std::shared_ptr<send_io_if>;

    virtual ~send_io_if() = default;
    // An empty frame to fill; timeout as for recv_io_if::get_recv_buff.
    virtual frame_buff::uptr get_send_buff(int32_t timeout_ms)             = 0;
    virtual bool wait_for_dest_ready(size_t num_bytes, int32_t timeout_ms) = 0;
    // Hands a filled frame over for sending; ownership passes to the client.
    virtual void release_send_buff(frame_buff::uptr buff) = 0;
    // Up to n empty frames into frames; waits as get_send_buff for the first
    // one only. The number taken: 0 when none came in time.
    virtual size_t get_send_buffs(frame_buff** frames, size_t n, int32_t timeout_ms)
    {
        size_t got = 0;
        for (; got < n; ++got) {
            frames[got] = get_send_buff(got == 0 ? timeout_ms : 0).release();
            if (frames[got] == nullptr)
                break;
        }
        return got;
    }
    // Hands n filled frames over for sending, in order (null entries are
    // skipped); ownership passes to the client.
    virtual void release_send_buffs(frame_buff* const* frames, size_t n)
    {
        for (size_t i = 0; i < n; ++i)
            release_send_buff(frame_buff::uptr(frames[i]));
    }

protected:
    send_io_if(size_t num_send_frames, size_t num_recv_frames)
        : _num_send_frames(num_send_frames)
        , _num_recv_frames(num_recv_frames)
    {}
    size_t _num_send_frames;
    size_t _num_recv_frames;
};

}} // namespace ixo::transport
