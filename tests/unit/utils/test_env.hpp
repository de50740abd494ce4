// Test helpers: environment changes undone at scope exit, a private
// temporary directory, a working directory for a scope.
#pragma once

#include <boost/filesystem.hpp>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace ixo { namespace test {

// Sets or unsets variables; the destructor restores every one it touched.
class env_guard
{
public:
    env_guard()                            = default;
    env_guard(const env_guard&)            = delete;
    env_guard& operator=(const env_guard&) = delete;
    ~env_guard()
    {
        for (const auto& kv : _saved) {
            if (kv.second)
                setenv(kv.first.c_str(), kv.second->c_str(), 1);
            else
                unsetenv(kv.first.c_str());
        }
    }
    void set(const std::string& name, const std::string& value)
    {
        _save(name);
        setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name)
    {
        _save(name);
        unsetenv(name.c_str());
    }

private:
    void _save(const std::string& name)
    {
        if (_saved.count(name))
            return;
        const char* v = std::getenv(name.c_str());
        _saved[name]  = v ? std::optional<std::string>(v) : std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> _saved;
};

// A fresh directory under /tmp, removed with everything in it.
class temp_dir
{
public:
    temp_dir()
    {
        char templ[]  = "/tmp/ixo_unit_XXXXXX";
        const char* p = mkdtemp(templ);
        if (p == nullptr)
            throw std::runtime_error("mkdtemp failed");
        _path = boost::filesystem::canonical(p);
    }
    temp_dir(const temp_dir&)            = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    ~temp_dir()
    {
        boost::system::error_code ec;
        boost::filesystem::remove_all(_path, ec);
    }
    const boost::filesystem::path& path() const { return _path; }
    std::string str(const std::string& rel = "") const
    {
        return rel.empty() ? _path.string() : (_path / rel).string();
    }
    // Writes text to rel (parent directories created); returns the full path.
    std::string write(const std::string& rel, const std::string& text) const
    {
        const boost::filesystem::path p = _path / rel;
        boost::filesystem::create_directories(p.parent_path());
        std::ofstream(p.string()) << text;
        return p.string();
    }
    std::string mkdir(const std::string& rel) const
    {
        boost::filesystem::create_directories(_path / rel);
        return (_path / rel).string();
    }

private:
    boost::filesystem::path _path;
};

// Changes the working directory for a scope.
class cwd_guard
{
public:
    explicit cwd_guard(const std::string& dir) : _saved(boost::filesystem::current_path())
    {
        boost::filesystem::current_path(dir);
    }
    ~cwd_guard() { boost::filesystem::current_path(_saved); }

private:
    boost::filesystem::path _saved;
};

}} // namespace ixo::test
