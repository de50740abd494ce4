#include "host_check.hpp"
#include "host_checks.hpp"
#include <ixo/exception.hpp>
#include <sys/stat.h>
#include <cstdio>

namespace ixo { namespace linktest {

namespace {

std::string json_string(const std::string& s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof(buf), "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

void print(const check_result& r, bool json, std::ostream& out)
{
    if (json) {
        out << "{\"check\":" << json_string(r.check) << ",\"status\":" << json_string(status_name(r.status))
            << ",\"text\":" << json_string(r.text);
        if (!r.fix.empty())
            out << ",\"fix\":" << json_string(r.fix);
        out << "}\n";
        return;
    }
    out << status_name(r.status) << " " << r.check << ": " << r.text;
    if (!r.fix.empty())
        out << ". Fix: " << r.fix;
    out << ".\n";
}

} // namespace

int run_host_checks(const host_check_options& opts, std::ostream& out, std::ostream& err)
{
    struct stat st;
    if (opts.root.empty() || ::stat(opts.root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        err << "ixo-linktest host: --root " << opts.root << " is not a folder\n";
        return 2;
    }
    const host_files files(opts.root);
    std::vector<check_result> results;
    try {
        const host_setup setup = host_setup::make(device_addr_t(opts.args), files);
        const host_facts facts = read_host_facts();
        for (auto part : {check_ports(setup), check_hugepages(setup, files), check_port_numa(setup, files),
                 check_worker_cpus(setup, files, facts), check_realtime(files, facts),
                 check_pci(setup, files), check_af_packet(setup, files)})
            results.insert(results.end(), part.begin(), part.end());
    } catch (const std::exception& e) {
        err << "ixo-linktest host: " << ixo::what_with_causes(e) << "\n";
        return 2;
    }
    bool failed = false;
    for (const check_result& r : results) {
        print(r, opts.json, out);
        failed = failed || r.status == check_result::fail;
    }
    out.flush();
    return failed ? 1 : 0;
}

}} // namespace ixo::linktest
