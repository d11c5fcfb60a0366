/*
 * Tests the configuration payload records: how they are created with defaults, deep-copied,
 * compared field by field, dumped to the log and freed. Two helpers build records in which every
 * owned text is set, so that copies, comparisons and frees touch every heap field. LogMask from
 * the test support header picks which severities reach the log, and LogCapture collects the lines
 * written while it is alive, so a test can count and match what a call logs. Each record made by a
 * kesp_event_new_* call is released by the matching kesp_event_free_* call, and those free
 * functions also fit the event payload and result callback slots.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "kespcommon/kesp_config_payload.h"
#include "kespcommon/kesp_event.h"
#include "kesp_test_support.h"

namespace {

/* An AM configuration with every owned text set. */
kesp_am_config *populated_am_config()
{
    // Starts from the defaults, so any field not set here keeps the value checked in
    // NewHasTheDefaults. Every text is strdup'd because copy and free treat these fields as owned
    // heap memory.
    kesp_am_config *c = kesp_event_new_am_config();
    c->config_id = 7;
    c->list_allow_blank_item = 1;
    c->extlist_ArchProcessExclude = strdup("zip");
    c->extlist_ArchProcessBlock = strdup("rar");
    c->extlist_ArchProcess = strdup("7z");
    c->extlist_ProcessExclude = strdup("log");
    c->extlist_ProcessBlock = strdup("scr");
    c->extlist_Process = strdup("exe,dll");
    c->scan_dir_list = strdup("/data");
    c->exception_file_list = strdup("/data/skip");
    c->exception_dir_list = strdup("/proc");
    c->exception_proc_list = strdup("/usr/bin/backup*");
    c->option_text_1 = strdup("t1");
    c->option_text_2 = strdup("t2");
    c->option_text_3 = strdup("t3");
    c->mime_typelist_ProcessExclude = strdup("text/plain");
    c->mime_typelist_ProcessBlock = strdup("application/x-bad");
    c->mime_typelist_Process = strdup("application/octet-stream");
    c->brenic_rule_exclusion = strdup("rule1;rule2");
    c->bm_path_exclusion = strdup("/opt/bm");
    // Set to -1 rather than the default 0, so the copy and dump tests can see a negative value
    // come through intact.
    c->cfg_strip_macro = -1;
    c->hashValueCalEnabled = 1;
    c->hash_sha1_wanted = 1;
    // CopyIsDeepAndEqual expects 64 in the copy, and EqualityComparesInOrder changes it to 65 to
    // make the records differ.
    c->maxHashFileSizeMB = 64;
    return c;
}

kesp_global_config *populated_global_config()
{
    // Asks for two server slots, which the next two lines fill.
    kesp_global_config *g = kesp_event_new_global_config(2);
    g->quilm_servers[0] = strdup("https://a.example/");
    g->quilm_servers[1] = strdup("https://b.example/");
    // Collects the address of each text field, so one loop can give every field its own heap copy.
    char **texts[] = {
        &g->quilm_global_server, &g->proxy_addr,     &g->proxy_auth_user, &g->proxy_auth_pass,
        &g->manager_guid,        &g->user_agent_id,  &g->host_guid,       &g->option_text_1,
        &g->tenant_id,           &g->option_text_2,  &g->clp_id,          &g->varnis_server,
        &g->option_text_3,       &g->agent_version,  &g->option_text_5,   &g->option_text_6,
        &g->option_text_7,       &g->option_text_8,  &g->option_text_9,   &g->option_text_10,
        &g->option_text_11,      &g->option_text_12, &g->option_text_13,  &g->option_text_14,
        &g->cpu_usage_label,
    };
    for (char **field : texts)
        *field = strdup("text");
    // The loop already gave the password "text". That copy is freed before the field is replaced,
    // and the distinct marker lets the free test search the captured log for it.
    free(g->proxy_auth_pass);
    g->proxy_auth_pass = strdup("S3cret-proxy");
    // Both embedded proxy blocks get owned texts, so the global free has heap memory to release
    // inside each one.
    for (kesp_proxy_config *p : {&g->varnis_proxy, &g->zvm_proxy}) {
        p->enable = 1;
        p->addr = strdup("proxy.example");
        p->user = strdup("user");
        p->pass = strdup("S3cret-pass");
    }
    return g;
}

} // namespace

TEST(AmConfig, NewHasTheDefaults)
{
    kesp_am_config *c = kesp_event_new_am_config();
    ASSERT_NE(c, nullptr);
    // The flags word is compared whole. The dump test prints this same default as 0006215B.
    EXPECT_EQ(c->flags, 0x6215bu);
    EXPECT_EQ(c->scanlayer_decompress, 20);
    EXPECT_EQ(c->scanlayer_msg, 5);
    EXPECT_EQ(c->scanlayer_ole, 20);
    EXPECT_EQ(c->scanlayer_rtf, 5);
    EXPECT_EQ(c->extract_file_count, 10);
    EXPECT_EQ(c->extract_file_ratio, 0);
    EXPECT_EQ(c->extract_file_size, 2147483647);
    EXPECT_EQ(c->cfg_spyware, 1);
    EXPECT_EQ(c->cfg_greyarea, 255);
    EXPECT_EQ(c->cfg_product_id, 2u);
    EXPECT_EQ(c->cfg_PETrapSensitivity, 1);
    EXPECT_EQ(c->cfg_ScriptPatternOption, 0);
    EXPECT_EQ(c->cfg_MailTrap, 1);
    EXPECT_EQ(c->cfg_aggressive, 1);
    EXPECT_EQ(c->cfg_strip_macro, 0);
    EXPECT_STREQ(c->path_hospital, "./telvex/hospital");
    EXPECT_STREQ(c->path_tmp, "./telvex/tmp");
    EXPECT_STREQ(c->path_extract, "./telvex/extract");
    EXPECT_STREQ(c->path_log, "./telvex/log");
    // Pointer equality shows the new record points at the exported default text and holds no
    // private copy of it.
    EXPECT_EQ(c->path_hospital, kesp_am_default_path_hospital);
    EXPECT_EQ(c->heuristic_level, 2);
    EXPECT_EQ(c->memory_decompress_size, 409600);
    EXPECT_EQ(c->verbose_level, 0);
    EXPECT_EQ(c->active_action_enable, 1);
    EXPECT_EQ(c->action_1st, 25);
    EXPECT_EQ(c->action_2nd, 25);
    EXPECT_EQ(c->action_other, 0);
    EXPECT_EQ(c->action_generic, 0);
    // Every per-malware-type action defaults to 25, the same as action_1st and action_2nd.
    for (int i = 0; i < KESP_MALWARE_TYPES; ++i) {
        EXPECT_EQ(c->type_action_1st[i], 25);
        EXPECT_EQ(c->type_action_2nd[i], 25);
    }
    EXPECT_EQ(c->cfg_scanole, 1);
    EXPECT_EQ(c->cfg_scanole_exploit, 1);
    EXPECT_EQ(c->engine_switch, 1);
    EXPECT_EQ(c->cpu_limit, 0);
    EXPECT_EQ(c->cpu_usage_level, 3);
    EXPECT_EQ(c->engine_value, 1);
    EXPECT_EQ(c->scan_mode, 3);
    EXPECT_EQ(c->cfg_brenic_aggressive_level, 4);
    for (int i = 0; i < KESP_BRENIC_LEVELS; ++i) {
        EXPECT_EQ(c->brenic_level_action_1st[i], 25);
        EXPECT_EQ(c->brenic_level_action_2nd[i], 25);
    }
    EXPECT_EQ(c->overwrite_cdf_act, 255);
    EXPECT_EQ(c->overwrite_udf_act, 255);
    EXPECT_EQ(c->hash_bits, 0u);
    EXPECT_EQ(c->scan_dir_list, nullptr);
    kesp_event_free_am_config(c); /* engine folders are fixed texts: never freed */
}

TEST(AmConfig, HashWordKeepsFlagsHighAndSizeLow)
{
    kesp_am_config *c = kesp_event_new_am_config();
    c->hashValueCalEnabled = 1;
    c->hash_sha256_wanted = 1;
    c->maxHashFileSizeMB = 0x1234;
    // Turning on two switches and setting a size changes hash_bits, so hash_bits reads the same
    // storage as these fields. The switches show up as bits 63 and 60, and the size 0x1234 sits
    // unchanged in the low bits.
    EXPECT_EQ(c->hash_bits, (1ull << 63) | (1ull << 60) | 0x1234u);
    kesp_event_free_am_config(c);
}

TEST(AmConfig, CopyIsDeepAndEqual)
{
    kesp_am_config *c = populated_am_config();
    kesp_am_config *copy = kesp_am_config_copy(c);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(kesp_am_config_t_equal(c, copy), 1);
    // Different pointers prove the owned texts were duplicated, and STREQ proves the contents
    // match.
    EXPECT_NE(copy->scan_dir_list, c->scan_dir_list);
    EXPECT_STREQ(copy->scan_dir_list, "/data");
    EXPECT_NE(copy->bm_path_exclusion, c->bm_path_exclusion);
    // A new pointer here would show the copy had duplicated the engine folder texts instead of
    // sharing them.
    EXPECT_EQ(copy->path_tmp, c->path_tmp); /* fixed texts are shared */
    EXPECT_EQ(copy->maxHashFileSizeMB, 64u);
    EXPECT_EQ(copy->cfg_strip_macro, -1);
    // The source is freed before the copy is read, so a text still shared with it would be read
    // after its release.
    kesp_event_free_am_config(c);
    EXPECT_STREQ(copy->exception_proc_list, "/usr/bin/backup*"); /* survives the source */
    kesp_event_free_am_config(copy);
}

TEST(AmConfig, CopyRestoresMissingEngineFolders)
{
    kesp_am_config *c = kesp_event_new_am_config();
    // All four engine folders are cleared. The copy restores the defaults for hospital, tmp and
    // log, but leaves extract null.
    c->path_hospital = nullptr;
    c->path_tmp = nullptr;
    c->path_log = nullptr;
    c->path_extract = nullptr;
    kesp_am_config *copy = kesp_am_config_copy(c);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->path_hospital, kesp_am_default_path_hospital);
    EXPECT_EQ(copy->path_tmp, kesp_am_default_path_tmp);
    EXPECT_EQ(copy->path_log, kesp_am_default_path_log);
    EXPECT_EQ(copy->path_extract, nullptr); /* copied unchanged */
    kesp_event_free_am_config(c);
    kesp_event_free_am_config(copy);
}

TEST(AmConfig, NullArgumentsAreLogged)
{
    // Mask 0xff lets every severity through, so the severity-3 error lines are captured.
    LogMask mask(0xff);
    LogCapture log;
    kesp_am_config *c = kesp_event_new_am_config();
    EXPECT_EQ(kesp_am_config_copy(nullptr), nullptr);
    EXPECT_EQ(kesp_am_config_t_equal(nullptr, c), 0);
    EXPECT_EQ(kesp_am_config_t_equal(c, nullptr), 0);
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 3u);
    // rfind with start position 0 can only match at index 0, so each check is a prefix test. The
    // copy message carries no [AmConfig] tag, but the equality messages do.
    EXPECT_EQ(lines[0].rfind("[zv_am/3] | kesp_am_config_t_copy(): pold_config is NULL. | kesp_am_config:", 0), 0u);
    EXPECT_EQ(lines[1].rfind("[zv_am/3] | [AmConfig] kesp_am_config_t_equal(): a is NULL. | ", 0), 0u);
    EXPECT_EQ(lines[2].rfind("[zv_am/3] | [AmConfig] kesp_am_config_t_equal(): b is NULL. | ", 0), 0u);
    kesp_event_free_am_config(c);
}

TEST(AmConfig, EqualityComparesInOrder)
{
    // Each case changes a fresh copy of the base record. It gives the expected result of the
    // equality call, and whether the severity-6 "flags are not equal" line must appear.
    struct Case {
        const char *what;
        std::function<void(kesp_am_config *)> change;
        int equal;
        bool flags_line; /* the difference lies in the plain block */
    };
    // The flags line appears only for fields checked in the plain block. In "first difference
    // wins", changing config_id makes the call return before that block, so cpu_limit never logs.
    // In "engine folder", the literal holds the same text as the default yet the records differ,
    // so the folders are compared as pointers within the plain block.
    const std::vector<Case> cases = {
        {"config_id", [](kesp_am_config *c) { c->config_id = 8; }, 0, false},
        {"list_allow_blank_item", [](kesp_am_config *c) { c->list_allow_blank_item = 0; }, 0, false},
        {"exception_dir_list", [](kesp_am_config *c) { c->exception_dir_list[0] = 'X'; }, 0, false},
        {"archive block list", [](kesp_am_config *c) { free(c->extlist_ArchProcessBlock); c->extlist_ArchProcessBlock = nullptr; }, 0, false},
        {"unnamed text", [](kesp_am_config *c) { c->option_text_2[0] = 'X'; }, 0, false},
        {"MIME list", [](kesp_am_config *c) { c->mime_typelist_Process[0] = 'X'; }, 0, false},
        {"rule exclusion", [](kesp_am_config *c) { c->brenic_rule_exclusion[0] = 'X'; }, 0, false},
        {"aggressive level", [](kesp_am_config *c) { c->cfg_brenic_aggressive_level = 1; }, 0, false},
        {"rule exclusion switch", [](kesp_am_config *c) { c->brenic_rule_exclusion_enabled = 1; }, 0, false},
        {"so detection", [](kesp_am_config *c) { c->soDetectionEnabled = 1; }, 0, false},
        {"so submission", [](kesp_am_config *c) { c->soSubmissionEnabled = 1; }, 0, false},
        {"level action", [](kesp_am_config *c) { c->brenic_level_action_2nd[3] = 1; }, 0, false},
        {"overwrite action", [](kesp_am_config *c) { c->overwrite_udf_act = 1; }, 0, false},
        {"hash size", [](kesp_am_config *c) { c->maxHashFileSizeMB = 65; }, 0, false},
        {"BM path exclusion", [](kesp_am_config *c) { c->bm_path_exclusion[0] = 'X'; }, 0, false},
        {"cpu_limit", [](kesp_am_config *c) { c->cpu_limit = 20; }, 0, true},
        {"strip macro", [](kesp_am_config *c) { c->cfg_strip_macro = 1; }, 0, true},
        {"flags", [](kesp_am_config *c) { c->flags ^= SFLAG_PROCESS_ALL_FILE; }, 0, true},
        {"scan_mode", [](kesp_am_config *c) { c->scan_mode = 1; }, 0, true},
        {"engine folder", [](kesp_am_config *c) { c->path_tmp = "./telvex/tmp"; }, 0, true},
        {"type action", [](kesp_am_config *c) { c->type_action_2nd[16] = 1; }, 0, true},
        {"wildcard switch", [](kesp_am_config *c) { c->exception_proc_wildcard_enabled = 1; }, 0, false},
        {"BM settings are not compared", [](kesp_am_config *c) { c->bm_enabled = 1; c->bm_action = 255; }, 1, false},
        {"first difference wins", [](kesp_am_config *c) { c->config_id = 9; c->cpu_limit = 20; }, 0, false},
    };
    // The severity-6 line is captured only because the mask lets every severity through.
    LogMask mask(0xff);
    kesp_am_config *base = populated_am_config();
    for (const Case &c : cases) {
        // A fresh copy of base starts out equal, so only the case's change can make the two
        // records differ.
        kesp_am_config *other = kesp_am_config_copy(base);
        ASSERT_NE(other, nullptr);
        c.change(other);
        // Capture starts after the copy and the change, so only lines written by the comparison
        // are counted.
        LogCapture log;
        EXPECT_EQ(kesp_am_config_t_equal(base, other), c.equal) << c.what;
        EXPECT_EQ(log.Count("[zv_am/6] | kesp_am_config_t_equal(): flags are not equal!\n | "),
                  c.flags_line ? 1u : 0u)
            << c.what;
        kesp_event_free_am_config(other);
    }
    kesp_event_free_am_config(base);
}

TEST(AmConfig, TextsCompareNullAndEmptyApart)
{
    // New records have a null scan_dir_list, so both sides start out with no text.
    kesp_am_config *a = kesp_event_new_am_config();
    kesp_am_config *b = kesp_event_new_am_config();
    EXPECT_EQ(kesp_am_config_t_equal(a, b), 1); /* both none */
    b->scan_dir_list = strdup("");
    // A null text and an empty string are not equal, even though both hold no characters.
    EXPECT_EQ(kesp_am_config_t_equal(a, b), 0);
    a->scan_dir_list = strdup("");
    EXPECT_EQ(kesp_am_config_t_equal(a, b), 1);
    kesp_event_free_am_config(a);
    kesp_event_free_am_config(b);
}

TEST(AmConfig, DumpWritesEveryFieldAtDebugLevel)
{
    kesp_am_config *c = populated_am_config();
    {
        // With severity 7 masked off, the dump writes no lines at all but still returns 0.
        LogMask mask(0x7f); /* severity 7 off */
        LogCapture log;
        EXPECT_EQ(dump_am_config(c), 0);
        EXPECT_TRUE(log.Lines().empty());
    }
    LogMask mask(0xff);
    LogCapture log;
    EXPECT_EQ(dump_am_config(c), 0);
    auto lines = log.Lines();
    // 66 lines: one entry line, one exit line and 64 item lines, all at severity 7.
    ASSERT_EQ(lines.size(), 66u);
    for (const std::string &line : lines) {
        EXPECT_EQ(line.rfind("[zv_am/7] | [AmConfig] ", 0), 0u) << line;
        EXPECT_NE(line.find(" | kesp_am_config:"), std::string::npos) << line;
    }
    char head[64];
    // The entry and exit lines embed the record's address printed with %p, so the expected text is
    // formatted the same way.
    snprintf(head, sizeof(head), "[AmConfig] -->dump_am_config(%p) | ", static_cast<void *>(c));
    EXPECT_NE(lines.front().find(head), std::string::npos) << lines.front();
    snprintf(head, sizeof(head), "[AmConfig] <--dump_am_config(%p) | ", static_cast<void *>(c));
    EXPECT_NE(lines.back().find(head), std::string::npos) << lines.back();
    // A sample of the item lines, listed in the order the dump writes them.
    const char *expected[] = {
        "[AmConfig] ==config_id = 7 |",
        "[AmConfig] ==list_allow_blank_item = 1 |",
        "[AmConfig] ==scan_dir_list = /data |",
        "[AmConfig] ==extlist_ArchProcessExclude = zip |",
        "[AmConfig] ==mime_typelist_Process = application/octet-stream |",
        "[AmConfig] ==flags =  0006215B |",
        "[AmConfig] ==SFLAG_ACTIVE_SCAN =  1 |",
        "[AmConfig] ==SFLAG_PROCESS_ALL_FILE =  0 |",
        "[AmConfig] ==SFLAG_EXTRACT_ARCHIVE =  1 |",
        "[AmConfig] ==SFLAG_EXPAND_LITE =  1 |",
        "[AmConfig] ==extract_file_size = 2147483647 |",
        "[AmConfig] ==cfg_product_id = 00000002 |",
        "[AmConfig] ==cfg_aggressive = 1 |",
        "[AmConfig] ==cfg_strip_macro = -1 |",
        "[AmConfig] ==path_hospital = ./telvex/hospital |",
        "[AmConfig] ==action BRENIC aggressive level 4 = 25 |",
        "[AmConfig] ==overwrite_cdf_act = 255 |",
        "[AmConfig] ==BRENIC rule exclusion = rule1;rule2 |",
        "[AmConfig] ==scan_mode = 3 |",
        "[AmConfig] ==cpu_usage_level = 3 |",
        "[AmConfig] ==cpu_limit = 0 |",
        "[AmConfig] ==config->cfg_scanole = 1 |",
        "[AmConfig] ==cfg_scanole_exploit = 1 |",
        "[AmConfig] ==BM path exclusion = /opt/bm |",
    };
    // at is never reset, so each expected line must appear after the previous match. A missing
    // line pushes at to the end, and every later check fails with it.
    size_t at = 0; /* the expected lines appear in this order */
    for (const char *e : expected) {
        while (at < lines.size() && lines[at].find(e) == std::string::npos)
            ++at;
        EXPECT_LT(at, lines.size()) << "missing or out of order: " << e;
    }
    kesp_event_free_am_config(c);
}

TEST(GlobalConfig, ServerSlots)
{
    // A count of zero creates no server vector at all.
    kesp_global_config *g = kesp_event_new_global_config(0);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->n_quilm_server, 0);
    EXPECT_EQ(g->quilm_servers, nullptr);
    kesp_event_free_global_config(g);

    // A negative count is treated as zero.
    g = kesp_event_new_global_config(-3);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->n_quilm_server, 0);
    kesp_event_free_global_config(g);

    // Three slots, all null, plus the null entry checked at index 3.
    g = kesp_event_new_global_config(3);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->n_quilm_server, 3);
    for (int i = 0; i <= 3; ++i) /* the slot behind the last ends the vector */
        EXPECT_EQ(g->quilm_servers[i], nullptr);
    // Apart from the server slots, a new global record is zeroed, including the embedded proxy
    // blocks.
    EXPECT_EQ(g->quilm_enable, 0u);
    EXPECT_EQ(g->zvm_proxy.addr, nullptr);
    kesp_event_free_global_config(g); /* empty slots are fine */
}

TEST(GlobalConfig, FullyPopulatedRecordIsFreedWithoutLogging)
{
    LogMask mask(0xff);
    // Capture starts before the record is built, so any line logged while filling, freeing or
    // refilling it is searched for the secret marker.
    LogCapture log;
    kesp_global_config *g = populated_global_config();
    kesp_event_free_proxy_config(&g->zvm_proxy); /* frees the texts, keeps the block */
    EXPECT_EQ(g->zvm_proxy.pass, nullptr);
    EXPECT_EQ(g->zvm_proxy.enable, 1u);
    // The password is refilled, so the global free has an owned text to release in the emptied
    // block as well.
    g->zvm_proxy.pass = strdup("S3cret-again");
    kesp_event_free_global_config(g);
    for (const std::string &line : log.Lines())
        EXPECT_EQ(line.find("S3cret"), std::string::npos) << line;
}

TEST(ConfigPayload, FreesServeAsEventCallbacks)
{
    // The free functions match the payload_free and result_free slots, so an event can hold these
    // records and release them.
    kesp_event *event = kesp_event_alloc(0);
    ASSERT_NE(event, nullptr);
    event->payload = populated_global_config();
    event->payload_size = sizeof(kesp_global_config);
    event->payload_free = kesp_event_free_global_config;
    event->result = populated_am_config();
    event->result_size = sizeof(kesp_am_config);
    event->result_free = kesp_event_free_am_config;
    EXPECT_EQ(kesp_event_release(event), 0);

    event = kesp_event_alloc(0);
    ASSERT_NE(event, nullptr);
    kesp_vm_config *v = kesp_event_new_vm_config("vm-2", 1);
    // The AM configuration placed in the slot gets no separate free here, so releasing the VM
    // record is its only release.
    v->am_configs[0] = populated_am_config();
    event->payload = v;
    event->payload_free = kesp_event_free_vm_config;
    EXPECT_EQ(kesp_event_release(event), 0);
}

TEST(VmConfig, NewCutsTheIdAndClearsTheAssignment)
{
    // A 60-character id. The new record keeps only its first 47 characters.
    const std::string long_id(60, 'v');
    kesp_vm_config *v = kesp_event_new_vm_config(long_id.c_str(), 2);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::string(v->vm_id), long_id.substr(0, 47));
    EXPECT_EQ(v->n_am_config, 2);
    EXPECT_EQ(v->am_configs[0], nullptr);
    // Every assignment index starts at -1, including each of the KESP_HOURS_PER_WEEK realtime
    // entries.
    EXPECT_EQ(v->am_assignment.manual_scan_index, -1);
    EXPECT_EQ(v->am_assignment.schedule_scan_index, -1);
    for (int h = 0; h < KESP_HOURS_PER_WEEK; ++h)
        EXPECT_EQ(v->am_assignment.realtime_scan_index[h], -1);
    EXPECT_EQ(v->sensor.sensor_flag_1, 0u);
    kesp_event_free_vm_config(v); /* null configuration slots are fine */

    // A null id gives an empty vm_id, and a count of zero gives no configuration array.
    v = kesp_event_new_vm_config(nullptr, 0);
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v->vm_id, "");
    EXPECT_EQ(v->am_configs, nullptr);
    kesp_event_free_vm_config(v);
}

TEST(VmConfig, FullyPopulatedRecordIsFreedDeeply)
{
    kesp_vm_config *v = kesp_event_new_vm_config("vm-1", 2);
    ASSERT_NE(v, nullptr);
    v->am_configs[0] = populated_am_config();
    v->am_configs[1] = populated_am_config();
    v->sensor.sensor_text = strdup("sensor");
    // Collects the addresses of the six exclusion text fields, so one loop gives each its own copy
    // for the VM free to release.
    char **texts[] = {&v->folder_kernel_exclusion,   &v->file_kernel_exclusion,
                      &v->process_kernel_exclusion,  &v->folder_kernel_exclusion_all,
                      &v->file_kernel_exclusion_all, &v->process_kernel_exclusion_all};
    for (char **field : texts)
        *field = strdup("x");
    // This sensor block lives on the stack. The free must release only its text, clear the field
    // and return the same block pointer.
    kesp_sensor_config sensor = {};
    sensor.sensor_text = strdup("alone");
    EXPECT_EQ(kesp_event_free_sensor_config(&sensor), &sensor);
    EXPECT_EQ(sensor.sensor_text, nullptr);
    kesp_event_free_vm_config(v);
}

TEST(ConfigPayload, FreesAcceptNull)
{
    // Every free accepts null. The sensor free returns null, and the dump returns 0 without
    // logging.
    kesp_event_free_global_config(nullptr);
    kesp_event_free_proxy_config(nullptr);
    kesp_event_free_vm_config(nullptr);
    EXPECT_EQ(kesp_event_free_sensor_config(nullptr), nullptr);
    kesp_event_free_am_config(nullptr);
    kesp_event_bm_report_free(nullptr);
    EXPECT_EQ(dump_am_config(nullptr), 0);
}

TEST(BmRecords, ReportAndEngineConfig)
{
    kesp_bm_report_event_t *r = kesp_event_bm_report_new();
    ASSERT_NE(r, nullptr);
    // A new report starts with kind 0.
    EXPECT_EQ(r->kind, 0u);
    for (char **field : {&r->text_1, &r->text_2, &r->text_3, &r->text_4, &r->text_5})
        *field = strdup("t");
    // tail_text is walked by reference, so each array slot receives its own heap copy.
    for (char *&text : r->tail_text)
        text = strdup("tail");
    kesp_event_bm_report_free(r);

    // texts is a std::set of strings, so it is built even before init runs, and a copy replaces it
    // as a whole.
    kesp_bmengine_config src, dst;
    // Init returns 1 on success and 0 for a null record. Copy returns 0 when either argument is
    // null.
    EXPECT_EQ(kesp_bm_config_init(nullptr), 0);
    EXPECT_EQ(kesp_bm_config_init(&src), 1);
    src.flag_2 = 1;
    src.value_2 = 42;
    src.texts = {"b", "a"};
    // dst is filled with "old" beforehand, to show that copying replaces the set instead of
    // merging into it.
    dst.texts = {"old"};
    EXPECT_EQ(kesp_bm_config_copy(&src, nullptr), 0);
    EXPECT_EQ(kesp_bm_config_copy(nullptr, &dst), 0);
    EXPECT_EQ(kesp_bm_config_copy(&src, &dst), 1);
    EXPECT_EQ(dst.flag_2, 1);
    EXPECT_EQ(dst.value_2, 42u);
    // The set sorts its entries, so {"b", "a"} comes out as {"a", "b"}.
    EXPECT_EQ(dst.texts, (std::set<std::string>{"a", "b"}));
    // Copying a record onto itself succeeds and keeps both entries.
    EXPECT_EQ(kesp_bm_config_copy(&dst, &dst), 1);
    EXPECT_EQ(dst.texts.size(), 2u);
    // Init empties the text set and sets value_2 back to 0.
    EXPECT_EQ(kesp_bm_config_init(&dst), 1);
    EXPECT_TRUE(dst.texts.empty());
    EXPECT_EQ(dst.value_2, 0u);
}
