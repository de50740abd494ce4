#include "plain_clients.hpp"
#include <utility>

namespace ixo { namespace test {

using namespace ::ixo::transport;

link_params_t link_params(size_t frame_size, size_t num_frames)
{
    link_params_t p;
    p.recv_frame_size = frame_size;
    p.send_frame_size = frame_size;
    p.num_recv_frames = num_frames;
    p.num_send_frames = num_frames;
    // Each buffer holds exactly all its frames: 64 frames of 1458 bytes make 93312 bytes.
    p.recv_buff_size  = num_frames * frame_size;
    p.send_buff_size  = num_frames * frame_size;
    return p;
}

recv_io_if::sptr make_plain_recv_client(io_service& srv,
    const std::shared_ptr<recv_link_if>& link,
    size_t num_frames,
    std::atomic<size_t>* fc_calls)
{
    return srv.make_recv_client(
        link, num_frames, [](frame_buff::uptr&, recv_link_if*, send_link_if*) { return true; }, nullptr, 0,
        [fc_calls](frame_buff::uptr frame, recv_link_if* l, send_link_if*) {
            if (fc_calls != nullptr)
                fc_calls->fetch_add(1);
            l->release_recv_buff(std::move(frame));
        });
}

send_io_if::sptr make_plain_send_client(io_service& srv,
    const std::shared_ptr<send_link_if>& link,
    size_t num_frames,
    io_service::send_fc_callback_t fc_cb)
{
    return srv.make_send_client(
        link, num_frames,
        [](frame_buff::uptr frame, send_link_if* l) { l->release_send_buff(std::move(frame)); }, nullptr, 0,
        nullptr, std::move(fc_cb));
}

}} // namespace ixo::test
