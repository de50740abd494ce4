// Turns the merged DPDK arguments into the EAL's argument vector.
#pragma once

#include <ixo/device_addr.hpp>
#include <cstddef>
#include <string>
#include <vector>

namespace ixo { namespace transport { namespace dpdk {

// Why a process that is not the EAL's primary cannot run the transport.
constexpr const char* PRIMARY_ONLY_TEXT = "The transport runs as a DPDK primary process only";

// The argument vector for rte_eal_init, program name first. Every option and
// value is copied, NUL-terminated, into one text buffer of EAL_ARGS_BUF_SIZE
// bytes; argv() points into it and stays valid while this object lives.
class eal_args
{
public:
    static constexpr size_t EAL_ARGS_BUF_SIZE = 4096;

    // Builds the vector from the key table (unknown keys are passed over).
    // "dpdk_eal_args" adds its words as they stand (split_shell_words).
    // Raises ixo::value_error when the texts do not fit the buffer, and with
    // PRIMARY_ONLY_TEXT when they ask for a secondary process.
    static eal_args make(const device_addr_t& dpdk_args);

    // The keys make() reads.
    static std::vector<std::string> keys();

    // Splits line into words as a POSIX shell does, without any expansion:
    // blanks separate words; '...' keeps everything literally; "..." keeps
    // everything but a backslash before one of $ ` " \ or a newline; a
    // backslash outside quotes keeps the next character. Raises
    // ixo::value_error for an unterminated quote or a trailing backslash.
    static std::vector<std::string> split_shell_words(const std::string& line);

    eal_args(eal_args&&)                 = default;
    eal_args& operator=(eal_args&&)      = default;
    eal_args(const eal_args&)            = delete;
    eal_args& operator=(const eal_args&) = delete;

    // The texts in order, program name first.
    const std::vector<std::string>& items() const { return _items; }
    int argc() const { return static_cast<int>(_argv.size()) - 1; }
    // argc() pointers followed by a null one. rte_eal_init may reorder the
    // pointers; items() keeps the original order.
    char** argv() { return _argv.data(); }

private:
    eal_args() = default;

    std::vector<std::string> _items;
    std::vector<char> _buf;
    std::vector<char*> _argv;
};

}}} // namespace ixo::transport::dpdk
