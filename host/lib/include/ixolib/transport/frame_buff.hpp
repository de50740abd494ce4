// A frame: a payload pointer and size inside a packet buffer of some transport.
#pragma once

#include <cstddef>
#include <memory>

namespace ixo { namespace transport {

class frame_buff
{
public:
    // Who owns a frame: whoever holds its uptr, until it passes the uptr to
    // a release operation (a client's release_recv_buff / release_send_buff,
    // or a link's), which takes it over. The deleter does nothing: a frame
    // goes back to its pool only through a release operation. A uptr that
    // is reset or destroyed while it holds a frame loses that frame: its
    // buffer is not returned, and the client it came from has one frame
    // fewer to hand out for the rest of its life. The deleter is empty by
    // the transport's contract (frames live inside packet buffers that only
    // the link can free).
    struct deleter
    {
        void operator()(frame_buff*) const {}
    };
    using uptr = std::unique_ptr<frame_buff, deleter>;

    void* data() const { return _data; }
    size_t packet_size() const { return _packet_size; }
    void set_packet_size(size_t size) { _packet_size = size; }

protected:
    void* _data        = nullptr;
    size_t _packet_size = 0;
};

}} // namespace ixo::transport
