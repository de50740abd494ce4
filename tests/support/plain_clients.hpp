// Link parameters and the plainest clients on a link, as the tests and the
// benchmarks make them: a receive client that takes every frame and gives
// each released one back to the link, a send client that transmits through
// the link.
#pragma once

#include <ixolib/transport/io_if.hpp>
#include <ixolib/transport/io_service.hpp>
#include <ixolib/transport/link_if.hpp>
#include <atomic>
#include <cstddef>

namespace ixo { namespace test {

// num_frames frames of frame_size payload bytes each way.
transport::link_params_t link_params(size_t frame_size, size_t num_frames);

// fc_calls, when given, counts the flow-control calls (the released frames).
transport::recv_io_if::sptr make_plain_recv_client(transport::io_service& srv,
    const std::shared_ptr<transport::recv_link_if>& link,
    size_t num_frames,
    std::atomic<size_t>* fc_calls = nullptr);

transport::send_io_if::sptr make_plain_send_client(transport::io_service& srv,
    const std::shared_ptr<transport::send_link_if>& link,
    size_t num_frames,
    transport::io_service::send_fc_callback_t fc_cb = nullptr);

}} // namespace ixo::test
