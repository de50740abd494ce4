// The logger: records go through a bounded lock-free queue to a writer thread.
//
// Records live in a fixed array of slots. A producer takes a free slot index
// from one lock-free queue, fills the slot and pushes the index onto a second
// queue that the writer drains; the writer gives the index back afterwards.
// No producer ever waits: without a free slot the record is counted as lost.
#include <ixo/log.hpp>
#include <ixo/printable.hpp>
#include <ixo/utils/sleep.hpp>
#include <boost/lockfree/queue.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <pthread.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <unistd.h>

namespace ixo { namespace log {

namespace {

constexpr uint64_t window_ns = 1000000000ull; // rate-limit window: one second

std::atomic<int>& g_level = ixo::_log::level_cache;

uint64_t realtime_ns()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

// The coarse clock (a few ms resolution) is plenty for one-second windows
// and cheaper on the path of records that get suppressed.
uint64_t monotonic_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

const char* severity_name(uint32_t level)
{
    static const char* const names[] = {"TRACE", "DEBUG", "INFO", "WARNING", "ERROR", "FATAL"};
    return level < 6 ? names[level] : "UNKNOWN";
}

enum record_kind : uint32_t { kind_message = 0, kind_flush_marker = 1 };

// Statements whose last admitted record the writer keeps, to report what
// they suppressed after it when the logger stops; beyond the largest number
// of statements this system has that are ever rate-limited.
constexpr std::size_t last_records_capacity = 256;

// One queued record: trivially copyable, fixed size, no heap.
struct record
{
    uint64_t time_ns;
    uint64_t marker;             // sequence number of a flush marker
    const ixo::_log::site* site; // set on the last record a window admits
    uint32_t kind;
    uint32_t severity;
    uint32_t suppressed;
    uint32_t length;
    char component[ixo::_log::log::component_capacity];
    char message[ixo::_log::fixed_buf::capacity];
};

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
    "the futex word must be a plain 32-bit integer");

class logger
{
public:
    static logger& instance()
    {
        // Never destroyed: records made during static destruction still work.
        static logger* const l = new logger();
        return *l;
    }

    void submit(uint64_t time_ns,
        uint32_t severity,
        const char* component,
        const char* message,
        std::size_t length,
        uint32_t suppressed,
        const ixo::_log::site* window_last_of) noexcept
    {
        uint16_t idx;
        if (!_free.pop(idx)) {
            _lost.fetch_add(1);
            return;
        }
        record& r    = _slots[idx];
        r.time_ns    = time_ns;
        r.marker     = 0;
        r.site       = window_last_of;
        r.kind       = kind_message;
        r.severity   = severity;
        r.suppressed = suppressed;
        r.length     = uint32_t(std::min(length, sizeof(r.message)));
        std::memcpy(r.message, message, r.length);
        const std::size_t clen = strnlen(component, sizeof(r.component) - 1);
        std::memcpy(r.component, component, clen);
        r.component[clen] = '\0';
        _publish(idx);
    }

    void flush()
    {
        if (_sync.load() || std::this_thread::get_id() == _writer_id.load()) {
            _drain_blocking();
            return;
        }
        uint16_t idx;
        while (!_free.pop(idx)) {
            // The writer gives slots back as it prints; it always makes progress.
            if (_sync.load()) {
                _drain_blocking();
                return;
            }
            ixo::sleep_for_monotonic(std::chrono::milliseconds(1));
        }
        const uint64_t seq = _marker_seq.fetch_add(1) + 1;
        record& r          = _slots[idx];
        r.kind             = kind_flush_marker;
        r.marker           = seq;
        r.site             = nullptr;
        r.length           = 0;
        _publish(idx);
        std::unique_lock<std::mutex> lk(_flush_mutex);
        while (_flushed_seq < seq) {
            if (_sync.load()) { // the exit hook stopped the writer meanwhile
                lk.unlock();
                _drain_blocking();
                return;
            }
            _flush_cv.wait_for(lk, std::chrono::milliseconds(20));
        }
    }

    void set_sink(std::function<void(const std::string&)> sink)
    {
        std::lock_guard<std::mutex> lk(_drain_mutex);
        _sink = std::move(sink);
    }

    stats_t stats() const { return {_written.load(), _lost.load(), _suppressed.load()}; }

    void count_suppressed() noexcept { _suppressed.fetch_add(1); }

private:
    logger()
    {
        for (std::size_t i = 0; i < queue_capacity; ++i)
            _free.push(uint16_t(i));
        std::atexit(&logger::_exit_hook);
        pthread_atfork(nullptr, nullptr, &logger::_fork_child);
        try {
            _writer = std::thread([this] { _writer_loop(); });
        } catch (...) {
            _sync.store(true); // no thread: callers write their own records
        }
    }

    // A futex wake never blocks, unlike signalling a condition variable,
    // whose internal lock a producer on an lcore could have to wait for.
    void _wake_writer() noexcept
    {
        _wake_word.store(1);
        syscall(
            SYS_futex, reinterpret_cast<uint32_t*>(&_wake_word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }

    void _publish(uint16_t idx) noexcept
    {
        _filled.push(idx); // never fails: it has room for every slot
        _published.fetch_add(1);
        if (_sync.load()) {
            _drain_nonblocking();
            return;
        }
        if (_sleeping.load())
            _wake_writer();
    }

    static void _exit_hook()
    {
        logger& l = instance();
        l._sync.store(true);
        l._stop.store(true);
        l._wake_writer();
        if (l._writer.joinable())
            l._writer.join();
        l._drain_blocking();
        l._report_suppressed();
    }

    // The statements that suppressed records after their last written one
    // (the last window's flood, typically) repeat that record with the count.
    void _report_suppressed()
    {
        std::lock_guard<std::mutex> lk(_drain_mutex);
        for (record& last : _last_records) {
            if (last.site == nullptr)
                continue;
            const uint32_t n = const_cast<ixo::_log::site*>(last.site)->suppressed.exchange(0);
            if (n == 0)
                continue;
            last.time_ns    = realtime_ns();
            last.suppressed = n;
            _format(last);
            _written.fetch_add(1);
        }
        _flush_out();
    }

    // Keeps r as its statement's last admitted record; the caller holds
    // _drain_mutex. A full table keeps what it has.
    void _keep_last(const record& r)
    {
        const std::size_t start =
            (reinterpret_cast<std::uintptr_t>(r.site) / alignof(ixo::_log::site)) % last_records_capacity;
        for (std::size_t i = 0; i < last_records_capacity; ++i) {
            record& slot = _last_records[(start + i) % last_records_capacity];
            if (slot.site == nullptr || slot.site == r.site) {
                slot = r;
                return;
            }
        }
    }

    static void _fork_child()
    {
        // Only the forking thread survives: no writer, and locks held by
        // other threads of the parent would never be released.
        logger& l = instance();
        new (&l._drain_mutex) std::mutex();
        new (&l._flush_mutex) std::mutex();
        l._sync.store(true);
        new (&l._writer) std::thread();
    }

    void _writer_loop()
    {
        pthread_setname_np(pthread_self(), "ixo_log");
        // A thread inherits its creator's policy and CPU set. Created from a
        // busy-polling realtime lcore, the writer would never get its CPU:
        // go back to the normal policy, free to run on any CPU.
        sched_param normal{};
        pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        const int ncpu = get_nprocs_conf();
        for (int i = 0; i < ncpu && i < CPU_SETSIZE; ++i)
            CPU_SET(i, &cpus);
        pthread_setaffinity_np(pthread_self(), sizeof(cpus), &cpus);
        _writer_id.store(std::this_thread::get_id());
        for (;;) {
            std::size_t n;
            {
                std::lock_guard<std::mutex> lk(_drain_mutex);
                n = _drain_locked();
            }
            if (_stop.load())
                break; // the exit hook writes what is left
            if (n > 0)
                continue;
            // Sleep until a producer wakes us. A producer that finds
            // _sleeping clear has published before we look again below.
            _wake_word.store(0);
            _sleeping.store(true);
            if (_published.load() == _consumed.load() && !_stop.load()) {
                const timespec timeout = {0, 200 * 1000 * 1000}; // safety net only
                syscall(SYS_futex, reinterpret_cast<uint32_t*>(&_wake_word), FUTEX_WAIT_PRIVATE, 0u, &timeout,
                    nullptr, 0);
            }
            _sleeping.store(false);
        }
    }

    void _drain_blocking()
    {
        std::lock_guard<std::mutex> lk(_drain_mutex);
        _drain_locked();
    }

    // For callers after exit: whoever holds the lock also prints what others
    // queued meanwhile, because it looks again after unlocking.
    void _drain_nonblocking() noexcept
    {
        // Bounded, so that a producer does not spend itself printing a flood
        // from other threads; the next producer takes over what is left.
        for (int pass = 0; pass < 4 && _published.load() != _consumed.load(); ++pass) {
            if (!_drain_mutex.try_lock())
                return;
            try {
                _drain_locked();
            } catch (...) {
            }
            _drain_mutex.unlock();
        }
    }

    // Prints the queued records, at most one queue's worth so that a flood
    // cannot keep the caller here; the caller holds _drain_mutex.
    std::size_t _drain_locked()
    {
        std::size_t n = 0;
        uint16_t idx;
        uint64_t markers = 0;
        while (n < queue_capacity && _filled.pop(idx)) {
            record& r = _slots[idx];
            if (r.kind == kind_flush_marker) {
                markers = std::max(markers, r.marker);
            } else {
                _format(r);
                _written.fetch_add(1);
                if (r.site != nullptr)
                    _keep_last(r);
            }
            _free.push(idx);
            _consumed.fetch_add(1);
            ++n;
        }
        const uint64_t lost = _lost.load();
        if (lost != _lost_reported) {
            char text[96];
            const int len  = std::snprintf(text, sizeof(text), "%llu log records lost (queue full)",
                 static_cast<unsigned long long>(lost - _lost_reported));
            _lost_reported = lost;
            record r{};
            r.time_ns  = realtime_ns();
            r.severity = warning;
            r.length   = uint32_t(std::max(len, 0));
            std::memcpy(r.message, text, r.length);
            std::strcpy(r.component, "LOG");
            _format(r);
        }
        _flush_out();
        if (markers != 0) {
            std::lock_guard<std::mutex> lk(_flush_mutex);
            _flushed_seq = std::max(_flushed_seq, markers);
            _flush_cv.notify_all();
        }
        return n;
    }

    void _format(const record& r)
    {
        const time_t secs    = time_t(r.time_ns / 1000000000ull);
        const unsigned usecs = unsigned((r.time_ns % 1000000000ull) / 1000u);
        tm t;
        gmtime_r(&secs, &t);
        char head[128];
        const int hl = std::snprintf(head, sizeof(head), "%04d-%02d-%02d %02d:%02d:%02d.%06u [%s] [%s] ",
            t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, usecs,
            severity_name(r.severity), r.component);
        char tail[64];
        int tl = 0;
        if (r.suppressed > 0)
            tl = std::snprintf(tail, sizeof(tail), " (%u similar records suppressed)", r.suppressed);
        // One line per record: a message's own trailing newlines are dropped.
        std::size_t length = r.length;
        while (length > 0 && r.message[length - 1] == '\n')
            --length;
        const std::size_t need = std::size_t(hl) + length + std::size_t(tl) + 1;
        if (_batch_len + need > sizeof(_batch))
            _flush_out();
        char* p = _batch + _batch_len;
        std::memcpy(p, head, std::size_t(hl));
        p += hl;
        std::memcpy(p, r.message, length);
        p += length;
        std::memcpy(p, tail, std::size_t(tl));
        p += tl;
        *p++ = '\n';
        if (_sink) {
            try {
                _sink(std::string(_batch + _batch_len, need));
            } catch (...) {
                // A failing test sink must not end the writer thread.
            }
            return; // the sink has it: nothing stays in the batch
        }
        _batch_len += need;
    }

    void _flush_out()
    {
        std::size_t off = 0;
        while (off < _batch_len) {
            const ssize_t w = ::write(STDERR_FILENO, _batch + off, _batch_len - off);
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                break; // standard error is gone: nothing better to do
            }
            off += std::size_t(w);
        }
        _batch_len = 0;
    }

    record _slots[queue_capacity];
    record _last_records[last_records_capacity] = {}; // under _drain_mutex
    boost::lockfree::queue<uint16_t, boost::lockfree::capacity<queue_capacity>> _free;
    boost::lockfree::queue<uint16_t, boost::lockfree::capacity<queue_capacity>> _filled;

    std::atomic<uint64_t> _published{0};
    std::atomic<uint64_t> _consumed{0};
    std::atomic<uint64_t> _written{0};
    std::atomic<uint64_t> _lost{0};
    std::atomic<uint64_t> _suppressed{0};
    uint64_t _lost_reported = 0; // under _drain_mutex

    std::atomic<bool> _sync{false};     // true once the writer is gone
    std::atomic<bool> _sleeping{false}; // the writer waits on _wake_word
    std::atomic<bool> _stop{false};
    std::atomic<uint32_t> _wake_word{0};
    std::atomic<std::thread::id> _writer_id{};

    std::mutex _drain_mutex; // one printer at a time
    std::mutex _flush_mutex;
    std::condition_variable _flush_cv;
    uint64_t _flushed_seq = 0; // under _flush_mutex
    std::atomic<uint64_t> _marker_seq{0};

    std::function<void(const std::string&)> _sink; // under _drain_mutex
    char _batch[64 * 1024];                        // under _drain_mutex
    std::size_t _batch_len = 0;

    std::thread _writer;
};

// Start the writer while the process is still single-threaded and unpinned,
// before any runtime (DPDK's EAL) has changed the main thread's CPU set.
const bool started_at_load = (logger::instance(), true);

} // namespace

bool parse_log_level(const std::string& text, severity_level& level)
{
    std::size_t b = 0, e = text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(text[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1])))
        --e;
    std::string t;
    for (std::size_t i = b; i < e; ++i)
        t += char(std::tolower(static_cast<unsigned char>(text[i])));
    static const char* const names[] = {"trace", "debug", "info", "warning", "error", "fatal", "off"};
    for (int i = 0; i <= off; ++i) {
        if (t == names[i] || (t.size() == 1 && t[0] == char('0' + i))) {
            level = severity_level(i);
            return true;
        }
    }
    return false;
}

severity_level get_log_level()
{
    int lvl = g_level.load(std::memory_order_relaxed);
    if (lvl >= 0)
        return severity_level(lvl);
    severity_level parsed = warning;
    const char* env       = std::getenv("IXO_LOG_LEVEL");
    const bool bad        = env != nullptr && !parse_log_level(env, parsed);
    int expected          = -1;
    g_level.compare_exchange_strong(expected, int(parsed));
    if (bad) {
        IXO_LOG_WARNING("LOG", "Unknown IXO_LOG_LEVEL value \"" << printable(env) << "\"; using warning");
    }
    return severity_level(g_level.load());
}

void set_log_level(severity_level level)
{
    g_level.store(int(level));
}

void flush()
{
    logger::instance().flush();
}

stats_t stats()
{
    return logger::instance().stats();
}

void set_sink(std::function<void(const std::string& line)> sink)
{
    logger::instance().set_sink(std::move(sink));
}

}} // namespace ixo::log

namespace ixo { namespace _log {

namespace {

// Admits a record of the site under the rate limit; on admission returns the
// number suppressed since its last emitted record in suppressed_out.
bool admit(site& s, uint32_t& suppressed_out, bool& window_last) noexcept
{
    const uint64_t now = ixo::log::monotonic_ns();
    uint64_t start     = s.window_start_ns.load(std::memory_order_relaxed);
    if (start == 0 || now - start >= ixo::log::window_ns) {
        if (s.window_start_ns.compare_exchange_strong(start, now))
            s.in_window.store(0);
    }
    const uint32_t in_window = s.in_window.fetch_add(1);
    if (in_window >= ixo::log::rate_limit_per_second) {
        s.suppressed.fetch_add(1);
        ixo::log::logger::instance().count_suppressed();
        return false;
    }
    suppressed_out = s.suppressed.exchange(0);
    window_last    = in_window + 1 == ixo::log::rate_limit_per_second;
    return true;
}

} // namespace

void log::_init(ixo::log::severity_level verbosity,
    const char* file,
    unsigned int line,
    const char* component,
    std::size_t component_len,
    site* rate_site) noexcept
{
    enabled       = false;
    _verbosity    = verbosity;
    _file         = file;
    _line         = line;
    _suppressed   = 0;
    _time_ns      = 0;
    _site         = rate_site;
    _window_last  = false;
    _component[0] = '\0';
    if (verbosity < ixo::log::get_log_level() || verbosity >= ixo::log::off)
        return;
    if (rate_site != nullptr && !admit(*rate_site, _suppressed, _window_last))
        return;
    const std::size_t n = std::min(component_len, component_capacity - 1);
    std::memcpy(_component, component, n);
    _component[n] = '\0';
    _time_ns      = ixo::log::realtime_ns();
    enabled       = true;
}

log::log(ixo::log::severity_level verbosity,
    const char* file,
    unsigned int line,
    const char* component,
    std::thread::id,
    site* rate_site)
{
    if (component == nullptr)
        component = "";
    _init(verbosity, file, line, component, std::strlen(component), rate_site);
}

log::log(ixo::log::severity_level verbosity,
    const std::string&,
    unsigned int line,
    const std::string& component,
    std::thread::id)
{
    // The file text may be a temporary; it is not kept.
    _init(verbosity, nullptr, line, component.data(), component.size(), nullptr);
}

log::~log() noexcept
{
    if (!enabled)
        return;
    try {
        const char* text = "";
        std::size_t len  = 0;
        if (_out) {
            text = _out->buf.data();
            len  = _out->buf.size();
        }
        ixo::log::logger::instance().submit(_time_ns, uint32_t(_verbosity), _component, text, len,
            _suppressed, _window_last ? _site : nullptr);
    } catch (...) {
        // Never throw from a destructor; the record is lost.
    }
}

}} // namespace ixo::_log
