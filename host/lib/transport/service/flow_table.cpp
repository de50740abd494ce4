/*
 * Stores a raw pointer to a heap-allocated client list as each hash entry's data, so every path
 * that drops an entry must also delete its list.
 */
#include "transport/service/flow_table.hpp"
#include <rte_errno.h>
#include <rte_lcore.h>
#include <cerrno>
#include <cstring>
#include <memory>

namespace ixo { namespace transport { namespace dpdk {

int flow_table::create(const char* name, unsigned entries)
{
    reset();
    struct rte_hash_parameters params;
    std::memset(&params, 0, sizeof(params));
    params.name               = name;
    params.entries            = entries;
    params.key_len            = sizeof(flow_key);
    params.hash_func          = nullptr;
    params.hash_func_init_val = 0;
    params.socket_id          = static_cast<int>(rte_socket_id());
    params.extra_flag         = 0;
    _hash                     = rte_hash_create(&params);
    return _hash == nullptr ? rte_errno : 0;
}

void flow_table::reset()
{
    // Makes repeated calls harmless: termination, the service's destructor and the table's own may
    // each get here.
    if (_hash == nullptr)
        return;
    const void* key = nullptr;
    void* data      = nullptr;
    uint32_t next   = 0;
    // The temporary unique_ptr deletes each list at once; rte_hash_free would free only the table,
    // not what its entries point to.
    while (rte_hash_iterate(_hash, &key, &data, &next) >= 0)
        std::unique_ptr<flow_client_list>(static_cast<flow_client_list*>(data));
    rte_hash_free(_hash);
    _hash = nullptr;
}

int flow_table::open(const flow_key& key)
{
    // Adding an existing key would overwrite its data pointer, leaking the old list with its
    // clients.
    if (rte_hash_lookup(_hash, &key) >= 0)
        return -EADDRINUSE;
    auto list = std::make_unique<flow_client_list>();
    if (rte_hash_add_key_data(_hash, &key, list.get()) != 0)
        return -ENOSPC;
    list.release(); // the table's now
    return 0;
}

void flow_table::close(const flow_key& key)
{
    flow_client_list* list = find(key);
    if (list == nullptr)
        return;
    // The pointer was fetched first because deletion does not return it.
    rte_hash_del_key(_hash, &key);
    std::unique_ptr<flow_client_list> gone(list);
}

}}} // namespace ixo::transport::dpdk
