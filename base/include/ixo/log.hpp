// Logging that never blocks the caller.
//
// A logging statement builds a record on its own stack (a fixed buffer, no
// heap), and hands it to a bounded lock-free queue; a writer thread prints one
// line per record to standard error:
//
//   2026-12-20 21:40:01.123456 [WARNING] [DPDK::IO_SERVICE] Dropping packet: No xports for link
//
// (UTC time with microseconds, severity, component, message). The threshold
// comes from IXO_LOG_LEVEL (trace, debug, info, warning, error, fatal, off in
// any letter case, or 0..6); the default shows warnings and errors.
//
// Queue full: the record is dropped and counted; the writer then prints
// "... [WARNING] [LOG] N log records lost (queue full)".
//
// Rate limit: each logging statement (IXO_LOG_* site) emits at most
// rate_limit_per_second records per one-second window; the rest are
// suppressed and counted, and the statement's next emitted record carries the
// suffix " (N similar records suppressed)". When the logger stops, a statement
// still holding a count repeats its last record with that suffix, so the
// last window's suppressed records are reported too.
//
// Lifetime: the logger is never destroyed. At exit a hook writes every
// queued record and stops the writer; records made after that (static
// destructors, for example) are written by the caller itself.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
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

// Records the queue holds before further ones are dropped and counted.
constexpr std::size_t queue_capacity = 4096;
// Records one logging statement may emit per second before suppression.
constexpr uint32_t rate_limit_per_second = 10;

// Test hook: while set, each formatted line (newline included) goes to sink
// instead of standard error. An empty function restores standard error.
void set_sink(std::function<void(const std::string& line)> sink);

}} // namespace ixo::log

namespace ixo { namespace _log {

// The threshold for the macros' inline check; -1 until IXO_LOG_LEVEL is read.
inline std::atomic<int> level_cache{-1};

// True when a record of this level passes the threshold: a disabled logging
// statement costs one relaxed load and builds nothing.
inline bool would_log(ixo::log::severity_level level)
{
    const int threshold = level_cache.load(std::memory_order_relaxed);
    return int(level) >= (threshold >= 0 ? threshold : int(ixo::log::get_log_level()));
}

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

    log(const log&)            = delete;
    log& operator=(const log&) = delete;

    // The message stream, built on first use so that a disabled record
    // costs no stream construction.
    std::ostream& stream()
    {
        if (!_out)
            _out.emplace();
        return _out->stream;
    }

    // Set when the record passed the threshold and the rate limit.
    bool enabled;

    static constexpr std::size_t component_capacity = 32; // longest component is 16

private:
    struct out_t
    {
        // Declared, not defaulted: clang does not see a nested class with
        // member initialisers as default-constructible inside its enclosing
        // class, so std::optional::emplace() would not compile.
        out_t() : stream(&buf) {}
        fixed_buf buf;
        std::ostream stream;
    };

    void _init(ixo::log::severity_level verbosity,
        const char* file,
        unsigned int line,
        const char* component,
        std::size_t component_len,
        site* rate_site) noexcept;

    ixo::log::severity_level _verbosity;
    const char* _file;
    unsigned int _line;
    uint32_t _suppressed;
    // The statement's site, and whether this record is the last its window
    // admits: records suppressed after it are reported with its text.
    const site* _site;
    bool _window_last;
    uint64_t _time_ns;
    char _component[component_capacity];
    std::optional<out_t> _out;
};

}} // namespace ixo::_log

#define IXO_LOG(level, component, message)                                                                   \
    do {                                                                                                     \
        if (::ixo::_log::would_log(level)) {                                                                 \
            static ::ixo::_log::site _ixo_log_site;                                                          \
            ::ixo::_log::log _ixo_log_rec(                                                                   \
                level, __FILE__, __LINE__, component, std::this_thread::get_id(), &_ixo_log_site);           \
            if (_ixo_log_rec.enabled) {                                                                      \
                _ixo_log_rec.stream() << message;                                                            \
            }                                                                                                \
        }                                                                                                    \
    } while (0)

#define IXO_LOG_TRACE(component, message) IXO_LOG(::ixo::log::trace, component, message)
#define IXO_LOG_DEBUG(component, message) IXO_LOG(::ixo::log::debug, component, message)
#define IXO_LOG_INFO(component, message) IXO_LOG(::ixo::log::info, component, message)
#define IXO_LOG_WARNING(component, message) IXO_LOG(::ixo::log::warning, component, message)
#define IXO_LOG_ERROR(component, message) IXO_LOG(::ixo::log::error, component, message)
#define IXO_LOG_FATAL(component, message) IXO_LOG(::ixo::log::fatal, component, message)
