// Logging that never blocks the caller.
//
// A logging statement builds a record on its own stack (a fixed buffer, no
// heap), and hands it to a bounded lock-free queue; a writer thread prints one
// line per record to standard error: time, severity, component, message.
// Repeats of one statement beyond a rate are suppressed and counted. The
// threshold comes from IXO_LOG_LEVEL (trace, debug, info, warning, error,
// fatal, off, or 0..6); the default shows warnings and errors.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>

namespace ixo { namespace log {

enum severity_level {
    trace   = 0,
    debug   = 1,
    info    = 2,
    warning = 3,
    error   = 4,
    fatal   = 5,
    off     = 6,
};

// Current threshold: records below it are not built at all.
severity_level get_log_level();
void set_log_level(severity_level level);
// Parses a level name or number as IXO_LOG_LEVEL accepts it; false if unknown.
bool parse_log_level(const std::string& text, severity_level& level);

// Waits until every record queued so far has been written (or dropped).
void flush();

// Counters since process start.
struct stats_t
{
    uint64_t written;    // records printed
    uint64_t lost;       // records dropped because the queue was full
    uint64_t suppressed; // records held back by the rate limit
};
stats_t stats();

}} // namespace ixo::log

namespace ixo { namespace _log {

// Rate-limit state of one logging statement (a function-local static).
struct site
{
    std::atomic<uint64_t> window_start_ns{0};
    std::atomic<uint32_t> in_window{0};
    std::atomic<uint32_t> suppressed{0};
};

// Fixed-size stream buffer: longer messages are cut, never reallocated.
class fixed_buf : public std::streambuf
{
public:
    static constexpr std::size_t capacity = 1024; // fits any message of this system
    fixed_buf() { setp(_data, _data + capacity - 1); }
    const char* data() const { return _data; }
    std::size_t size() const { return static_cast<std::size_t>(pptr() - pbase()); }

private:
    char _data[capacity];
};

// One log record; destroying it emits it.
class log
{
public:
    log(ixo::log::severity_level verbosity,
        const char* file,
        unsigned int line,
        const char* component,
        std::thread::id thread_id,
        site* rate_site = nullptr);
    log(ixo::log::severity_level verbosity,
        const std::string& file,
        unsigned int line,
        const std::string& component,
        std::thread::id thread_id);
    ~log() noexcept;

    log(const log&) = delete;
    log& operator=(const log&) = delete;

    std::ostream& stream() { return _stream; }

    // Set when the record passed the threshold and the rate limit.
    bool enabled;

private:
    ixo::log::severity_level _verbosity;
    const char* _file;
    unsigned int _line;
    const char* _component;
    std::string _component_store;
    uint32_t _suppressed;
    fixed_buf _buf;
    std::ostream _stream;
};

}} // namespace ixo::_log

#define IXO_LOG(level, component, message)                                               \
    do {                                                                                 \
        static ::ixo::_log::site _ixo_log_site;                                          \
        ::ixo::_log::log _ixo_log_rec(                                                   \
            level, __FILE__, __LINE__, component, std::this_thread::get_id(), &_ixo_log_site); \
        if (_ixo_log_rec.enabled) {                                                      \
            _ixo_log_rec.stream() << message;                                            \
        }                                                                                \
    } while (0)

#define IXO_LOG_TRACE(component, message) IXO_LOG(::ixo::log::trace, component, message)
#define IXO_LOG_DEBUG(component, message) IXO_LOG(::ixo::log::debug, component, message)
#define IXO_LOG_INFO(component, message) IXO_LOG(::ixo::log::info, component, message)
#define IXO_LOG_WARNING(component, message) IXO_LOG(::ixo::log::warning, component, message)
#define IXO_LOG_ERROR(component, message) IXO_LOG(::ixo::log::error, component, message)
#define IXO_LOG_FATAL(component, message) IXO_LOG(::ixo::log::fatal, component, message)
