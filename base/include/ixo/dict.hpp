// Ordered dictionary: unique keys kept in insertion order, linear lookup.
#pragma once

#include <ixo/exception.hpp>
#include <boost/format.hpp>
#include <list>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

namespace ixo {

namespace {
// Raised by the read-only lookup of an absent key.
template <typename Key, typename Val>
struct key_not_found : key_error
{
    explicit key_not_found(const Key& key)
        : key_error(str(boost::format("key \"%s\" not found in dict(%s, %s)") % key
                        % typeid(Key).name() % typeid(Val).name()))
    {
    }
};
} // namespace

template <typename Key, typename Val>
class dict
{
public:
    dict() = default;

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
        for (auto& p : _map)
            if (p.first == key)
                return p.second;
        _map.emplace_back(key, Val());
        return _map.back().second;
    }

    const Val& get(const Key& key, const Val& other) const
    {
        auto it = _find(key);
        return it == _map.end() ? other : it->second;
    }

    bool pop(const Key& key)
    {
        for (auto it = _map.begin(); it != _map.end(); ++it) {
            if (it->first == key) {
                _map.erase(it);
                return true;
            }
        }
        return false;
    }

    // Merges other into this dictionary in other's key order. With
    // fail_on_conflict, a key whose values differ raises value_error; the
    // keys merged before it stay merged.
    void update(const dict& other, bool fail_on_conflict = true)
    {
        for (const Key& key : other.keys()) {
            if (fail_on_conflict && has_key(key) && (*this)[key] != other[key]) {
                throw value_error(str(boost::format("Option merge conflict: %s:%s != %s:%s")
                                      % key % (*this)[key] % key % other[key]));
            }
            (*this)[key] = other[key];
        }
    }

    bool operator==(const dict& other) const { return _map == other._map; }
    bool operator!=(const dict& other) const { return !(*this == other); }

    typename std::list<std::pair<Key, Val>>::const_iterator begin() const { return _map.begin(); }
    typename std::list<std::pair<Key, Val>>::const_iterator end() const { return _map.end(); }

private:
    typename std::list<std::pair<Key, Val>>::const_iterator _find(const Key& key) const
    {
        for (auto it = _map.begin(); it != _map.end(); ++it)
            if (it->first == key)
                return it;
        return _map.end();
    }

    std::list<std::pair<Key, Val>> _map;
};

} // namespace ixo
