// Keeps every line the logger writes, so tests can look for the system's
// messages. Two ways to use it:
//  - scoped: log_capture log(ixo::log::trace) captures from here on at that
//    threshold and puts the sink and the threshold back when it goes;
//  - for a whole program (the data-path rig): start() and stop(), each line
//    passed on to standard error as well.
#pragma once

#include <ixo/log.hpp>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ixo { namespace test {

class log_capture
{
public:
    // Captures nothing until start().
    log_capture() = default;
    // Captures at once, only, with the threshold at level.
    explicit log_capture(ixo::log::severity_level level);
    // A scoped capture stops and restores the threshold here. One started by
    // start() is left as it is: it may outlive the logger at exit, so it is
    // stopped by stop().
    ~log_capture();
    log_capture(const log_capture&)            = delete;
    log_capture& operator=(const log_capture&) = delete;

    // Installs the logger's sink; with echo, each line also goes to standard
    // error. stop() puts standard error back.
    void start(bool echo = true);
    void stop();

    // Position in the captured text; pass it to contains() to look
    // only at what was logged afterwards.
    size_t mark();
    // Waits up to timeout_ms for text to be logged after the mark.
    bool contains(size_t mark, const std::string& text, int timeout_ms = 1000);

    // The lines so far, as the logger wrote them (time and newline included).
    std::vector<std::string> lines();
    // Their message parts, "[SEVERITY] [component] text".
    std::vector<std::string> messages();

private:
    void _append(const std::string& line);

    std::optional<ixo::log::severity_level> _saved_level; // scoped only
    bool _echo = true;
    std::mutex _mutex;
    std::string _text;
    std::vector<std::string> _lines;
};

}} // namespace ixo::test
