// Link interfaces and link parameters shared by all transports.
#pragma once

#include <ixolib/transport/frame_buff.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace ixo { namespace transport {

struct link_params_t
{
    size_t recv_frame_size = 0; // largest receive payload in bytes
    size_t send_frame_size = 0; // largest send payload in bytes
    size_t num_recv_frames = 0; // receive frames a client may hold
    size_t num_send_frames = 0; // send frames a client may hold
    size_t recv_buff_size  = 0; // receive buffer bytes (unused by the DPDK link)
    size_t send_buff_size  = 0; // send buffer bytes (unused by the DPDK link)
};

class recv_link_if
{
public:
    using sptr = std::shared_ptr<recv_link_if>;

    virtual size_t get_num_recv_frames() const                 = 0;
    virtual size_t get_recv_frame_size() const                 = 0;
    virtual frame_buff::uptr get_recv_buff(int32_t timeout_ms) = 0;
    virtual void release_recv_buff(frame_buff::uptr buff)      = 0;
    virtual size_t get_recv_adapter_id() const                 = 0;
    virtual bool supports_recv_buff_out_of_order() const { return true; }
    virtual ~recv_link_if() = default;
};

class send_link_if
{
public:
    using sptr = std::shared_ptr<send_link_if>;

    virtual size_t get_num_send_frames() const                 = 0;
    virtual size_t get_send_frame_size() const                 = 0;
    virtual frame_buff::uptr get_send_buff(int32_t timeout_ms) = 0;
    virtual void release_send_buff(frame_buff::uptr buff)      = 0;
    virtual size_t get_send_adapter_id() const                 = 0;
    virtual bool supports_send_buff_out_of_order() const { return true; }
    virtual ~send_link_if() = default;
};

}} // namespace ixo::transport
