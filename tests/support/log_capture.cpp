/*
 * Collects logger output through a sink that appends each line to one running text and to a list
 * of lines. Readers flush the logger first and then take the mutex that the sink also takes, so
 * they see what was logged before the call. A position in the running text separates older output
 * from newer.
 */
#include "log_capture.hpp"
#include <ixo/utils/sleep.hpp>
#include <unistd.h>
#include <chrono>

namespace ixo { namespace test {

log_capture::log_capture(ixo::log::severity_level level)
{
    // Flushed first so that earlier lines do not land in this capture.
    ixo::log::flush();
    _saved_level = ixo::log::get_log_level();
    ixo::log::set_log_level(level);
    start(false);
}

log_capture::~log_capture()
{
    // A saved level exists only for a scoped capture.
    if (!_saved_level)
        return;
    stop();
    ixo::log::set_log_level(*_saved_level);
}

void log_capture::start(bool echo)
{
    // Set before the sink is installed, because _append() reads it without the lock.
    _echo = echo;
    // The sink holds this object's address, so the object must live until stop() has removed the
    // sink.
    ixo::log::set_sink([this](const std::string& line) { _append(line); });
}

void log_capture::stop()
{
    ixo::log::flush();
    ixo::log::set_sink({});
}

void log_capture::_append(const std::string& line)
{
    if (_echo) {
        const ssize_t w = ::write(2, line.data(), line.size());
        (void)w;
    }
    std::lock_guard<std::mutex> lock(_mutex);
    _text += line;
    _lines.push_back(line);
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
            // Searches the joined text, so a match may span lines.
            if (_text.find(text, mark) != std::string::npos)
                return true;
        }
        // Checked after the search, so a timeout of 0 still looks once.
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        ixo::sleep_for_monotonic(std::chrono::milliseconds(5));
    }
}

std::vector<std::string> log_capture::lines()
{
    ixo::log::flush();
    std::lock_guard<std::mutex> lock(_mutex);
    return _lines;
}

std::vector<std::string> log_capture::messages()
{
    std::vector<std::string> out;
    for (const auto& l : lines()) {
        // "12:00:01 [INFO] [x] up" becomes "[INFO] [x] up"; a line without " [" is kept whole.
        const auto pos  = l.find(" [");
        std::string msg = pos == std::string::npos ? l : l.substr(pos + 1);
        if (!msg.empty() && msg.back() == '\n')
            msg.pop_back();
        out.push_back(msg);
    }
    return out;
}

}} // namespace ixo::test
