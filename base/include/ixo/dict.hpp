// Ordered dictionary: unique keys kept in insertion order, with a hash index
// beside the order so that a lookup or an insertion costs the same however
// many keys there are (a preference section of many thousands of keys is
// merged in time linear in them).
#pragma once

#include <ixo/exception.hpp>
#include <boost/format.hpp>
#include <iterator>
#include <list>
#include <string>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ixo {

namespace {
// Raised by the read-only lookup of an absent key.
template <typename Key, typename Val>
struct key_not_found : key_error
{
    explicit key_not_found(const Key& key)
        : key_error(str(boost::format("key \"%s\" not found in dict(%s, %s)") % key % typeid(Key).name()
            % typeid(Val).name()))
    {}
};
} // namespace

template <typename Key, typename Val>
class dict
{
public:
    dict() = default;
    // A copy indexes its own pairs; a move keeps the pairs, and the index
    // with them.
    dict(const dict& other) : _map(other._map) { _reindex(); }
    dict(dict&& other) noexcept : _map(std::move(other._map)), _index(std::move(other._index))
    {
        other._clear();
    }
    dict& operator=(const dict& other)
    {
        if (this != &other)
            *this = dict(other); // a failed copy leaves this one as it was
        return *this;
    }
    dict& operator=(dict&& other) noexcept
    {
        if (this != &other) {
            _map   = std::move(other._map);
            _index = std::move(other._index);
            other._clear();
        }
        return *this;
    }

    std::size_t size() const { return _map.size(); }
    bool empty() const { return _map.empty(); }

    std::vector<Key> keys() const
    {
        std::vector<Key> out;
        out.reserve(_map.size());
        for (const auto& p : _map)
            out.push_back(p.first);
        return out;
    }

    std::vector<Val> vals() const
    {
        std::vector<Val> out;
        out.reserve(_map.size());
        for (const auto& p : _map)
            out.push_back(p.second);
        return out;
    }

    bool has_key(const Key& key) const { return _find(key) != _map.end(); }

    // Read-only lookup: raises key_not_found for an absent key.
    const Val& operator[](const Key& key) const
    {
        auto it = _find(key);
        if (it == _map.end())
            throw key_not_found<Key, Val>(key);
        return it->second;
    }

    // Writable lookup: appends (key, empty value) when the key is absent.
    Val& operator[](const Key& key)
    {
        auto found = _index.find(key);
        if (found != _index.end())
            return found->second->second;
        _map.emplace_back(key, Val());
        auto last = std::prev(_map.end());
        try {
            _index.emplace(key, last);
        } catch (...) {
            _map.pop_back();
            throw;
        }
        return last->second;
    }

    const Val& get(const Key& key, const Val& other) const
    {
        auto it = _find(key);
        return it == _map.end() ? other : it->second;
    }

    bool pop(const Key& key)
    {
        auto found = _index.find(key);
        if (found == _index.end())
            return false;
        _map.erase(found->second);
        _index.erase(found);
        return true;
    }

    // Merges other into this dictionary in other's key order. With
    // fail_on_conflict, a key whose values differ raises value_error; the
    // keys merged before it stay merged.
    void update(const dict& other, bool fail_on_conflict = true)
    {
        for (const Key& key : other.keys()) {
            if (fail_on_conflict && has_key(key) && (*this)[key] != other[key]) {
                throw value_error(str(boost::format("Option merge conflict: %s:%s != %s:%s") % key
                    % (*this)[key] % key % other[key]));
            }
            (*this)[key] = other[key];
        }
    }

    bool operator==(const dict& other) const { return _map == other._map; }
    bool operator!=(const dict& other) const { return !(*this == other); }

    typename std::list<std::pair<Key, Val>>::const_iterator begin() const { return _map.begin(); }
    typename std::list<std::pair<Key, Val>>::const_iterator end() const { return _map.end(); }

private:
    using list_t = std::list<std::pair<Key, Val>>;

    typename list_t::const_iterator _find(const Key& key) const
    {
        auto found = _index.find(key);
        return found == _index.end() ? _map.end() : typename list_t::const_iterator(found->second);
    }

    void _clear() noexcept
    {
        _map.clear();
        _index.clear();
    }

    void _reindex()
    {
        _index.clear();
        _index.reserve(_map.size());
        for (auto it = _map.begin(); it != _map.end(); ++it)
            _index.emplace(it->first, it);
    }

    // The pairs in order, and each key's place among them.
    list_t _map;
    std::unordered_map<Key, typename list_t::iterator> _index;
};

} // namespace ixo
