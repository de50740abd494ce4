// Keeps every line the logger writes, still passing it on to standard error,
// so tests can look for the system's messages.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

namespace ixo { namespace test {

class log_capture
{
public:
    // Installs the logger's sink; stop() puts standard error back.
    void start();
    void stop();

    // Position in the captured text; pass it to contains() to look
    // only at what was logged afterwards.
    size_t mark();
    // Waits up to timeout_ms for text to be logged after the mark.
    bool contains(size_t mark, const std::string& text, int timeout_ms = 1000);

private:
    void _append(const std::string& line);

    std::mutex _mutex;
    std::string _text;
};

}} // namespace ixo::test
