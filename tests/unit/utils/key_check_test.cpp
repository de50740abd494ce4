/*
 * Checks how misspelled setting names are found and reported. nearest_key() is tried alone on a
 * table of typos, then warn_unknown_keys() runs on whole dictionaries while a log capture records
 * its warnings. The set of names already warned about belongs to the caller and is handed to each
 * call, which is what keeps a repeated typo quiet.
 */
#include "log_capture.hpp"
#include "test_env.hpp"
#include "utils/key_check.hpp"
#include <gtest/gtest.h>

namespace ixo { namespace test { namespace {

const std::vector<std::string> KNOWN = {"dpdk_mtu", "dpdk_num_mbufs", "dpdk_mbuf_cache_size", "dpdk_lcore",
    "dpdk_ipv4", "dpdk_mac", "dpdk_file_prefix", "dpdk_corelist", "dpdk_coremap"};

TEST(key_check, nearest_key_finds_typos_only)
{
    // An empty second string means that no known key is close enough, as for a bare prefix.
    const std::pair<const char*, const char*> cases[] = {
        {"dpdk_mut", "dpdk_mtu"},            // swapped neighbours
        {"dpdk_mtuu", "dpdk_mtu"},           // insertion
        {"dpdk_num_mbuf", "dpdk_num_mbufs"}, // deletion
        {"dpdk_lcores", "dpdk_lcore"},
        {"dpdk_ipv6", "dpdk_ipv4"},
        {"dpdk_file_prfix", "dpdk_file_prefix"},
        {"dpdk_core_list", "dpdk_corelist"},
        {"dpdk_mbuf_cache", "dpdk_mbuf_cache_size"}, // 5 edits, a third of 15 letters
        {"dpdk_frobnicate", ""},
        {"dpdk_", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ixo::prefs::nearest_key(c.first, KNOWN), c.second) << c.first;
}

TEST(key_check, unknown_keys_warned_once_with_a_suggestion)
{
    std::set<std::string> warned;
    log_capture log(ixo::log::trace);
    ixo::device_addr_t args("use_dpdk=1,dpdk_mtu=1500,dpdk_mut=1500,dpdk_zzz=1,other=2,use_dpkd=1,"
                            "dpdk_mac[1]=x,dpdk_lcroe[1]=2");
    // Set directly, with an escape byte in the key and a carriage return in the value, to see both
    // escaped in the log.
    args["dpdk_\x1b[2Jmtu"] = "1\r";
    ixo::prefs::warn_unknown_keys(args, KNOWN, "dpdk_", warned);
    // A second dictionary with the same typo (another NIC section) is not
    // warned again.
    ixo::prefs::warn_unknown_keys(ixo::device_addr_t("dpdk_mut=9000,dpdk_lcore=1"), KNOWN, "dpdk_", warned);
    // "other" stays silent, having neither the prefix nor a likeness to a known key, and
    // dpdk_mac[1] is accepted because the index is not part of the name looked up.
    EXPECT_EQ(log.messages(),
        (std::vector<std::string>{
            "[WARNING] [PREFS] Unknown setting dpdk_mut=1500 is ignored; did you mean dpdk_mtu?",
            "[WARNING] [PREFS] Unknown setting dpdk_zzz=1 is ignored",
            // Not one of ours, but a typo of the key that selects the DPDK section.
            "[WARNING] [PREFS] Unknown setting use_dpkd=1 is ignored; did you mean use_dpdk?",
            "[WARNING] [PREFS] Unknown setting dpdk_lcroe[1]=2 is ignored; did you mean dpdk_lcore?",
            "[WARNING] [PREFS] Unknown setting dpdk_\\x1b[2Jmtu=1\\x0d is ignored; did you mean "
            "dpdk_mtu?"}));
    // Names are stored without their index and with control bytes unescaped.
    EXPECT_EQ(
        warned, (std::set<std::string>{"dpdk_mut", "dpdk_zzz", "use_dpkd", "dpdk_lcroe", "dpdk_\x1b[2Jmtu"}));
}

}}} // namespace ixo::test
