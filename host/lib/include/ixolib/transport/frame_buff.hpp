// A frame: a payload pointer and size inside a packet buffer of some transport.
#pragma once

#include <cstddef>
#include <memory>

namespace ixo { namespace transport {

class frame_buff
{
public:
    // Frames go back to their pool only through a release operation; the
    // unique pointer's deleter does nothing.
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
