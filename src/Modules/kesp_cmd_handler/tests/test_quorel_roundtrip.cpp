/* The list files as scan control reads them: written by the command handler, loaded by
 * scan control's reader into the stand-in engine, every field read back from the
 * loader's dump of the record it handed to the engine. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brenic/brenic.h"
#include "cmdh_convert.h"
#include "cmdh_conv_test_util.h"
#include "kesp_test_support.h"
#include "scanctrl_internal.h"

namespace {

// Holds one engine handle for the test's scope: KXInit must answer 0 when built, and KXQuit runs
// when the object goes out of scope, including when an ASSERT below returns early.
struct Engine {
    Engine() { EXPECT_EQ(KXInit(0, "KES", nullptr, &h), 0); }
    ~Engine() { KXQuit(h); }
    KXHANDLE h = nullptr;
};

TEST(CmdhQuorelRoundTrip, WrittenListsLoadIntoTheEngine)
{
    ScratchDir dir;
    ScopedChdir cd(dir.Path());
    LogCapture log;
    LogMask all(0xff);

    // Two names carry the Cdf_ prefix and one the Udf_ prefix, and the conversion sorts them into
    // the cdf and udf vectors. The expected dumps below show the results: the long UDF name is cut
    // to 16 characters, and CRC texts are read as hex and printed as eight digits ("12ab" becomes
    // 0x000012AB, "7" becomes 0x00000007). The actions are mapped as well: 4 becomes 3, 9 becomes
    // 255 and 2 becomes 4.
    ZvaPluginAm::CZaVoziriZazuva agent;
    const struct {
        const char *name, *crc;
        unsigned sha1;
        uint32_t action;
        int32_t source;
    } items[] = {{"Cdf_One", "0xDEADBEEF", 0x11, 4, 0},
                 {"Udf_Rule_Name_Is_Long", "12ab", 0x22, 2, 3},
                 {"Cdf_Two", "7", 0x33, 9, 0}};
    for (const auto &i : items) {
        ZvaPluginAm::CSuspiciousObject &o = agent.SuspiciousObjects.Add();
        o.RuleName.Set(W(i.name));
        o.FilterCRC.Set(W(i.crc));
        o.SHA1.Set(W(Sha1Digits(i.sha1)));
        o.Action.Set(i.action);
        o.SourceType.Set(i.source);
    }
    std::vector<quorel_config *> cdf, udf;
    ASSERT_TRUE(convert_quorel_list_config(agent.SuspiciousObjects, cdf, udf));
    // Both writes share one change counter, and the test never checks its value.
    int changed = 0;
    ASSERT_EQ(write_quorel_list_data(QUOREL_CDF_TMP, QUOREL_CDF_DAT, cdf, changed), 0);
    ASSERT_EQ(write_quorel_list_data(QUOREL_UDF_TMP, QUOREL_UDF_DAT, udf, changed), 0);
    // The entries are freed before loading, so the engine can only see what reached the .dat
    // files.
    quorel_free_entries(cdf);
    quorel_free_entries(udf);

    Engine engine;
    // Cleared after the engine starts, so the indices below count only lines written by the two
    // loads.
    log.Clear();
    ASSERT_EQ(load_quorel_list(engine.h, QUOREL_CDF_DAT, SCTRL_QUOREL_CDF), 0);
    ASSERT_EQ(load_quorel_list(engine.h, QUOREL_UDF_DAT, SCTRL_QUOREL_UDF), 0);
    const std::string lines[] = {
        "[load_quorel_list] Total CDF entries is 2",
        "[dump_quorel_list][000000] VirusName=Cdf_One, FilterCRC=0xDEADBEEF, SHA1=" + Sha1Digits(0x11) +
            ", DetectedAction=3",
        "[dump_quorel_list][000001] VirusName=Cdf_Two, FilterCRC=0x00000007, SHA1=" + Sha1Digits(0x33) +
            ", DetectedAction=255",
        "[load_quorel_list] Total UDF entries is 1",
        "[dump_quorel_list][000000] VirusName=Udf_Rule_Name_Is, FilterCRC=0x000012AB, SHA1=" +
            Sha1Digits(0x22) + ", DetectedAction=4",
    };
    // Each expected line must appear after the one before it. Starting at -1 lets the first line
    // match at index 0.
    int last = -1;
    for (const std::string &line : lines) {
        int at = log.IndexOf(line);
        EXPECT_GT(at, last) << line;
        last = at;
    }
    // Each load_quorel_list call logs this line once, and there are two calls.
    EXPECT_EQ(log.Count("KXLoadQuorelList() succeeded, rc=0"), 2u);
}

}  // namespace
