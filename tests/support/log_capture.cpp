#include "log_capture.hpp"
#include <ixo/utils/sleep.hpp>
#include <ixo/log.hpp>
#include <unistd.h>
#include <chrono>
#include <thread>

namespace ixo { namespace test {

void log_capture::start()
{
    ixo::log::set_sink([this](const std::string& line) { _append(line); });
}

void log_capture::stop()
{
    ixo::log::flush();
    ixo::log::set_sink({});
}

void log_capture::_append(const std::string& line)
{
    const ssize_t w = ::write(2, line.data(), line.size());
    (void)w;
    std::lock_guard<std::mutex> lock(_mutex);
    _text += line;
}

size_t log_capture::mark()
{
    ixo::log::flush();
    std::lock_guard<std::mutex> lock(_mutex);
    return _text.size();
}

bool log_capture::contains(size_t mark, const std::string& text, int timeout_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        ixo::log::flush();
        {
            std::lock_guard<std::mutex> lock(_mutex);
            if (_text.find(text, mark) != std::string::npos)
                return true;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        ixo::sleep_for_monotonic(std::chrono::milliseconds(5));
    }
}

}} // namespace ixo::test
