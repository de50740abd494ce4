// The receive table of an I/O service: each flow (a link's port address and
// local UDP port) to the clients that receive on it, in connection order.
// A DPDK hash table without multi-writer or reader-writer flags: only the
// worker touches it. The table owns its client lists.
#pragma once

#include "transport/wire/rx_classify.hpp"
#include <rte_hash.h>
#include <list>

namespace ixo { namespace transport {

struct dpdk_io_if;

namespace dpdk {

// The clients of one flow, in connection order.
using flow_client_list = std::list<dpdk_io_if*>;

class flow_table
{
public:
    flow_table() = default;
    ~flow_table() { reset(); }
    flow_table(const flow_table&)            = delete;
    flow_table& operator=(const flow_table&) = delete;

    // Creates the table (name, capacity, on the caller's socket): 0, or
    // rte_errno.
    int create(const char* name, unsigned entries);
    // Frees the table and every client list; afterwards it is not created.
    void reset();
    bool created() const { return _hash != nullptr; }

    // The clients of key's flow, or null when it has none.
    flow_client_list* find(const flow_key& key) const
    {
        void* data = nullptr;
        return rte_hash_lookup_data(_hash, &key, &data) < 0 ? nullptr : static_cast<flow_client_list*>(data);
    }
    // Opens key's flow without clients: 0, -EADDRINUSE (it is open) or
    // -ENOSPC (the table is full).
    int open(const flow_key& key);
    // Closes key's flow and frees its list; nothing if it is not open.
    void close(const flow_key& key);

private:
    struct rte_hash* _hash = nullptr;
};

} // namespace dpdk
}} // namespace ixo::transport
