/*
 * Exercises the scan payload allocators and releasers: scan requests, results with their detection
 * queue, real-time filters with deep copies, on-demand and synchronous manual-scan records, small
 * event records, and scan-task and quarantine notices. Most tests build a record with its
 * kesp_event_new_* allocator, fill pointer members with fresh heap blocks, and pass it to the
 * matching kesp_event_free_*. Checks rest on the io-plugin and configuration release counters, and
 * the remaining frees show a leak or double release only under a memory checker. The fixture
 * zeroes the counters before each test.
 */
#include <gtest/gtest.h>

#include <glib.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "kespcommon/kesp_config_payload.h"
#include "kespcommon/kesp_scan_payload.h"

namespace {

/* An io-plugin whose cf_Free counts its calls and releases the record. */
int g_plugin_frees = 0;
// Records the last plug-in passed to counting_free, so a test can confirm the request released its
// own plug-in.
KXIOPlugIn *g_plugin_freed = nullptr;

// Releases priv before the plug-in block, because priv is reachable only through the plug-in.
void counting_free(KXIOPlugIn *plugin)
{
    ++g_plugin_frees;
    g_plugin_freed = plugin;
    free(plugin->priv);
    free(plugin);
}

// With with_free false, cf_Free and priv stay null from calloc, and the counter cannot see that
// plug-in's release.
KXIOPlugIn *new_plugin(bool with_free)
{
    KXIOPlugIn *p = static_cast<KXIOPlugIn *>(calloc(1, sizeof(KXIOPlugIn)));
    p->size = KX_IOPLUGIN_ENGINE_SIZE;
    if (with_free) {
        p->priv = malloc(16);
        p->cf_Free = counting_free;
    }
    return p;
}

// Every text member gets its own strdup block, so the request free must release all seven.
kesp_scan_request *populated_request(KXIOPlugIn *plugin)
{
    kesp_scan_request *r = kesp_event_new_scan_request();
    kesp_vm_id_copy(r->vm_id, KESP_NO_VM_ID);
    r->scan_origin = 1;
    r->request_flag = 1;
    r->ioplugin = plugin;
    r->target = strdup("/data/file");
    r->old_target = strdup("/data/old");
    r->task_text = strdup("task");
    r->proc_img_path = strdup("/usr/bin/cp");
    r->extra_data = strdup("sctrl");
    r->extra_text_1 = strdup("x1");
    r->extra_text_2 = strdup("x2");
    return r;
}

// Unlike a null-gapped list, every entry is set; prefix "ie" with n 2 gives "ie0", "ie1".
char **texts(int n, const char *prefix)
{
    char **a = static_cast<char **>(calloc(static_cast<size_t>(n), sizeof(char *)));
    for (int i = 0; i < n; ++i)
        a[i] = strdup((std::string(prefix) + std::to_string(i)).c_str());
    return a;
}

// Counts config_info releases, so the result test can tell whether config_info_release was called.
int g_config_releases = 0;
void release_config(void *config)
{
    ++g_config_releases;
    free(config);
}

// Resets the shared counters and the last-freed pointer, which otherwise carry over between tests.
class ScanPayload : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_plugin_frees = 0;
        g_plugin_freed = nullptr;
        g_config_releases = 0;
    }
};

} // namespace

// Three cases: a plug-in with cf_Free, one without, and one lent and detached before the free.
TEST_F(ScanPayload, RequestReleasesItsPluginThroughItsFreeSlotOnce)
{
    KXIOPlugIn *plugin = new_plugin(true);
    kesp_event_free_scan_request(populated_request(plugin));
    EXPECT_EQ(g_plugin_frees, 1);
    EXPECT_EQ(g_plugin_freed, plugin);

    /* without a free slot the plug-in is one heap block, freed plainly */
    kesp_event_free_scan_request(populated_request(new_plugin(false)));
    // The plug-in without cf_Free is never counted, so the count stays at one from the first case.
    EXPECT_EQ(g_plugin_frees, 1);

    /* a holder that lends its plug-in clears the field first */
    KXIOPlugIn *lent = new_plugin(true);
    kesp_scan_request *r = populated_request(lent);
    // Clearing the field before the free keeps the request from releasing the lent plug-in.
    r->ioplugin = nullptr;
    kesp_event_free_scan_request(r);
    EXPECT_EQ(g_plugin_frees, 1);
    // The lender still owns the plug-in and releases it through the same counting path.
    counting_free(lent);
}

/* The configuration given with a request stays the requester's. */
TEST_F(ScanPayload, RequestLeavesItsConfigurationToTheRequester)
{
    kesp_am_config *config = kesp_event_new_am_config();
    ASSERT_NE(config, nullptr);
    config->scan_dir_list = strdup("/data");
    kesp_scan_request *r = populated_request(new_plugin(true));
    r->am_config = config;
    kesp_event_free_scan_request(r);
    EXPECT_EQ(g_plugin_frees, 1);
    // The request free must not touch am_config, so the string is still readable here.
    EXPECT_STREQ(config->scan_dir_list, "/data") << "still alive after the request";
    kesp_event_free_am_config(config);

    // A fresh request has no configuration, so freeing it needs no am_config handling.
    kesp_scan_request *zeroed = kesp_event_new_scan_request();
    EXPECT_EQ(zeroed->am_config, nullptr);
    kesp_event_free_scan_request(zeroed);
}

TEST_F(ScanPayload, RequestIsAnEventPayload)
{
    // The event holds the request and the result with their release functions; kesp_event_release
    // must call both and return 0.
    kesp_event *event = kesp_event_alloc(0);
    ASSERT_NE(event, nullptr);
    event->payload = populated_request(new_plugin(true));
    event->payload_size = sizeof(kesp_scan_request);
    event->payload_free = kesp_event_free_scan_request;
    event->result = kesp_event_new_scan_result();
    event->result_size = sizeof(kesp_scan_result);
    event->result_free = kesp_event_free_scan_result;
    EXPECT_EQ(kesp_event_release(event), 0);
    EXPECT_EQ(g_plugin_frees, 1);
}

// The detection queue is a singly linked list with first and last pointers and a count kept in
// step.
TEST_F(ScanPayload, DetectionQueueEmptiesFromTheFront)
{
    kesp_scan_result *res = kesp_event_new_scan_result();
    ASSERT_NE(res, nullptr);
    for (int i = 0; i < 3; ++i) {
        kesp_scan_virus_info *v = kesp_event_new_virus_info();
        // virus_name is an inline array, so the text is written in place, bounded by its size.
        snprintf(v->virus_name, sizeof(v->virus_name), "EICAR_%d", i);
        v->name_suffix = strdup("suffix");
        v->detail_text = g_strdup("detail");
        // Each append goes to the tail and increases virus_count.
        kesp_event_append_virus_info(res, v);
    }
    EXPECT_EQ(res->virus_count, 3);
    // Captured before the free so the test can confirm the head moves to the old second node.
    kesp_scan_virus_info *second = res->virus_first->next;
    // Removing the head returns the result itself and decreases the count by one.
    EXPECT_EQ(kesp_event_free_top_virus_info(res), res);
    EXPECT_EQ(res->virus_first, second);
    EXPECT_EQ(res->virus_count, 2);
    // Frees every remaining node and resets the count and both ends to zero and null.
    EXPECT_EQ(kesp_event_free_virus_info(res), res);
    EXPECT_EQ(res->virus_count, 0);
    EXPECT_EQ(res->virus_first, nullptr);
    EXPECT_EQ(res->virus_last, nullptr);

    /* the only node: first and last are cleared */
    kesp_event_append_virus_info(res, kesp_event_new_virus_info());
    // With a single node, removing the head must clear first and last together.
    kesp_event_free_top_virus_info(res);
    EXPECT_EQ(res->virus_first, nullptr);
    EXPECT_EQ(res->virus_last, nullptr);
    // Removing from an empty queue changes nothing and still returns the result.
    EXPECT_EQ(kesp_event_free_top_virus_info(res), res); /* empty queue: nothing */
    EXPECT_EQ(kesp_event_free_virus_info(nullptr), nullptr);
    kesp_event_free_scan_result(res);
}

// Runs twice, with and without config_info_release, filling every pointer member so one free
// releases all of them.
TEST_F(ScanPayload, FullyPopulatedResultIsFreedDeeply)
{
    for (bool with_release : {true, false}) {
        kesp_scan_result *res = kesp_event_new_scan_result();
        res->target = strdup("/data/file");
        res->task_text = strdup("task");
        for (int i = 0; i < 2; ++i) {
            kesp_scan_virus_info *v = kesp_event_new_virus_info();
            v->name_suffix = strdup("s");
            v->detail_text = g_strdup("d");
            kesp_event_append_virus_info(res, v);
        }
        for (int i = 0; i < 2; ++i) {
            kesp_scan_error_info *e = static_cast<kesp_scan_error_info *>(calloc(1, sizeof(*e)));
            e->text = strdup("error");
            // The error and object lists are built by prepending directly on the result, without
            // an append helper.
            e->next = res->error_first;
            res->error_first = e;
            kesp_scan_object_info *o = static_cast<kesp_scan_object_info *>(calloc(1, sizeof(*o)));
            o->name = strdup("member");
            o->mime_type = strdup("text/plain");
            o->file_ext = strdup("txt");
            o->next = res->object_first;
            res->object_first = o;
        }
        res->quarantine_info = strdup("qid");
        res->mime_type = strdup("application/x-executable");
        res->file_ext = strdup("bin");
        res->detected_sha1 = strdup("00");
        res->config_info = malloc(32);
        res->config_info_release = with_release ? release_config : nullptr;
        res->proc_img_path = strdup("/usr/bin/cp");
        // detection_events is iterated by value range, so each element's four strings are owned by
        // the result.
        for (kesp_scan_detection_event &d : res->detection_events) {
            d.virus_name = g_strdup("v");
            d.long_name = g_strdup("l");
            d.malware_name = g_strdup("m");
            d.detected_sha1 = g_strdup("0123456789012345678901234567890123456789");
        }
        res->file_md5_str = strdup("md5");
        res->file_sha1_str = strdup("sha1");
        res->file_sha256_str = strdup("sha256");
        res->path_sha1_str = strdup("psha1");
        res->file_sha1 = static_cast<unsigned char *>(calloc(20, 1));
        res->path_sha1 = static_cast<unsigned char *>(calloc(20, 1));
        res->extra_data = strdup("taken over");
        kesp_event_free_scan_result(res);
        // The release callback fires only when it was set; the counter is zeroed for the next
        // pass.
        EXPECT_EQ(g_config_releases, with_release ? 1 : 0);
        g_config_releases = 0;
    }
}

// A copy must hold its own string arrays with the same counts and contents.
TEST_F(ScanPayload, FilterCopiesAreDeep)
{
    kesp_rtscan_filter *f = kesp_event_new_rtscan_filter();
    f->nr_include_ext = 2;
    f->include_exts = texts(2, "ie");
    f->nr_include_dir = 1;
    f->include_dirs = texts(1, "/id");
    f->nr_exclude_ext = 3;
    f->exclude_exts = texts(3, "ee");
    f->nr_exclude_dir = 1;
    f->exclude_dirs = texts(1, "/ed");
    f->nr_exclude_proc = 1;
    f->exclude_procs = static_cast<char **>(calloc(1, sizeof(char *))); /* one none entry */
    // This value has bits set in both 32-bit halves, so the check catches a copy that keeps only
    // part of the member.
    f->cfg_not_scan_network_directory = 0x100000001ull;

    kesp_rtscan_filter *copy = kesp_event_copy_rtscan_filter(f);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->nr_include_ext, 2);
    EXPECT_STREQ(copy->include_exts[1], "ie1");
    // Equal text in a different block shows the entries were duplicated, not shared.
    EXPECT_NE(copy->include_exts[1], f->include_exts[1]);
    EXPECT_EQ(copy->nr_exclude_ext, 3);
    EXPECT_STREQ(copy->exclude_exts[2], "ee2");
    EXPECT_STREQ(copy->include_dirs[0], "/id0");
    EXPECT_STREQ(copy->exclude_dirs[0], "/ed0");
    EXPECT_EQ(copy->nr_exclude_proc, 1);
    // A null entry inside a counted list is copied as null.
    EXPECT_EQ(copy->exclude_procs[0], nullptr);
    EXPECT_EQ(copy->cfg_not_scan_network_directory, 0x100000001ull);

    /* lists without an array, or with a count below 1, come out empty */
    f->nr_exclude_dir = 4;
    // nr_exclude_dir is now 4 with a null array; the copy must turn that into count 0 and a null
    // array.
    free(f->exclude_dirs[0]);
    free(f->exclude_dirs);
    f->exclude_dirs = nullptr;
    f->nr_include_dir = -5; /* the array is kept by the source; the copy ignores it */
    kesp_rtscan_filter *odd = kesp_event_copy_rtscan_filter(f);
    ASSERT_NE(odd, nullptr);
    EXPECT_EQ(odd->nr_exclude_dir, 0);
    EXPECT_EQ(odd->exclude_dirs, nullptr);
    EXPECT_EQ(odd->nr_include_dir, 0);
    EXPECT_EQ(odd->include_dirs, nullptr);
    // Restores counts that match f's arrays, so the later copies and the final free read only what
    // exists.
    f->nr_include_dir = 1;
    f->nr_exclude_dir = 0;

    // A null entry in the middle checks that the batch copy keeps its position.
    kesp_rtscan_filter *array[3] = {f, nullptr, copy};
    kesp_rtscan_filter **copies = kesp_event_copy_rtscan_filters(array, 3);
    ASSERT_NE(copies, nullptr);
    EXPECT_NE(copies[0], f);
    EXPECT_EQ(copies[1], nullptr);
    EXPECT_STREQ(copies[2]->exclude_exts[0], "ee0");
    // A zero count gives no array at all.
    EXPECT_EQ(kesp_event_copy_rtscan_filters(array, 0), nullptr);
    EXPECT_EQ(kesp_event_copy_rtscan_filter(nullptr), nullptr);

    /* a VM's real-time filters own their filters */
    kesp_rtscan_config *config = kesp_event_new_rtscan_config();
    // The configuration takes the copies array and all its filters, so its free releases them and
    // the test must not free them again.
    config->nr_config = 3;
    config->configs = copies;
    kesp_event_free_rtscan_config(config);

    // Each remaining filter is freed once: the odd copy, the first copy and the source.
    kesp_event_free_rtscan_filter(odd);
    kesp_event_free_rtscan_filter(copy);
    kesp_event_free_rtscan_filter(f);
}

TEST_F(ScanPayload, OnDemandCommandsAndResults)
{
    kesp_event_ods_cmd *bare = kesp_event_new_ods_cmd();
    ASSERT_NE(bare, nullptr);
    kesp_event_free_ods_cmd(bare); /* no filter, no text: only the record */

    // A command holding a filter and a root directory; its free must release both.
    kesp_event_ods_cmd *cmd = kesp_event_new_ods_cmd();
    kesp_vm_id_copy(cmd->vm_id, "vm-7");
    cmd->scan_type = 3;
    cmd->filter = kesp_event_new_rtscan_filter();
    cmd->filter->nr_include_dir = 1;
    cmd->filter->include_dirs = texts(1, "/");
    cmd->root_dir = strdup("/home");
    kesp_event_free_ods_cmd(cmd);

    // A result holding an empty filter; the free releases it with the record.
    kesp_event_ods_cmd_result *result = kesp_event_new_ods_cmd_result();
    result->rc = KESP_ODS_CMD_NO_TASK;
    result->filter = kesp_event_new_rtscan_filter();
    kesp_event_free_ods_cmd_result(result);
}

// The converter owns the request and the response, and the response owns its infected-file chain.
TEST_F(ScanPayload, SynchronousManualScanRecords)
{
    kesp_convert_ods_sync_result *conv = kesp_event_new_convert_ods_sync_result();
    ASSERT_NE(conv, nullptr);
    conv->request = kesp_event_new_ods_sync_request();
    conv->request->batchID = strdup("batch");
    conv->request->action = KESP_ODS_SYNC_ACTION_NONE;
    conv->request->file_count = 3;
    conv->request->files = texts(3, "/f");
    conv->response = kesp_event_new_ods_sync_response();
    conv->response->text = strdup("done");
    // Nodes are prepended, so the chain holds two nodes each with three owned strings.
    for (int i = 0; i < 2; ++i) {
        kesp_ods_sync_infected_file *node = kesp_event_new_ods_sync_infected_file();
        node->path = strdup("/f1");
        node->virus_name = strdup("EICAR");
        node->quarantine_id = strdup("q1");
        node->next = conv->response->infected;
        conv->response->infected = node;
    }
    kesp_event_free_convert_ods_sync_result(conv);
}

TEST_F(ScanPayload, SmallEventRecords)
{
    kesp_quilm_connection_event *q = kesp_event_new_quilm_connection();
    q->state = KESP_QUILM_DISCONNECTED;
    q->server = strdup("https://cloud.example/");
    q->error = strdup("connect, -3[0xFFFFFFFD](timeout)");
    kesp_event_free_quilm_connection(q);

    kesp_hc_cat_common_event *hc = kesp_event_new_hc_cat_common();
    hc->state = 1;
    hc->text = strdup("service up");
    kesp_event_free_hc_cat_common(hc);

    // Prepending gives a three-node chain with majors 2, 1, 0; one free from the head releases
    // every node.
    kesp_patterns_version *head = nullptr;
    for (int i = 0; i < 3; ++i) {
        kesp_patterns_version *node = kesp_event_new_patterns_version();
        node->major = static_cast<uint32_t>(i);
        node->next = head;
        head = node;
    }
    kesp_event_free_patterns_version(head);

    // Both members are plain heap blocks of different sizes, released with the record.
    kesp_get_notifications *n = kesp_event_new_get_notifications();
    n->first = malloc(4);
    n->second = malloc(8);
    kesp_event_free_get_notifications(n);
}

TEST_F(ScanPayload, ScanTaskRecords)
{
    // Copies the VM id into the record and stores the two enum values and a zero reserved member.
    kesp_scan_task_start *start = kesp_event_new_scan_task_start(
        "vm-1", KESP_SCAN_TASK_PROFILE_SCHEDULED, KESP_SCAN_TASK_TYPE_AM);
    ASSERT_NE(start, nullptr);
    EXPECT_STREQ(start->vm_id, "vm-1");
    EXPECT_EQ(start->profile_type, 3u);
    EXPECT_EQ(start->scan_type, 2u);
    EXPECT_EQ(start->reserved, 0u);
    kesp_event_free_scan_task_start(start);

    /* a VM id of 48 characters or more keeps 47 and its NUL at byte 47 */
    const std::string long_id(60, 'a');
    // A 60-character id checks the copy's truncation bound.
    start = kesp_event_new_scan_task_start(long_id.c_str(), KESP_SCAN_TASK_PROFILE_IM_CHANGES,
                                           KESP_SCAN_TASK_TYPE_IM);
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(std::string(start->vm_id), std::string(47, 'a'));
    EXPECT_EQ(start->vm_id[47], '\0');
    EXPECT_EQ(start->profile_type, 5u);
    free(start); /* a receiver may release it plainly */

    // A null VM id gives an empty string, not a failure.
    kesp_scan_task_stop *stop = kesp_event_new_scan_task_stop(nullptr, KESP_SCAN_TASK_TYPE_AM);
    ASSERT_NE(stop, nullptr);
    EXPECT_STREQ(stop->vm_id, "");
    EXPECT_EQ(stop->scan_type, 2u);
    // The stop notice is released through the event's payload_free, and release returns 0.
    kesp_event *event = kesp_event_alloc(0);
    ASSERT_NE(event, nullptr);
    event->payload = stop;
    event->payload_free = kesp_event_free_scan_task_stop;
    EXPECT_EQ(kesp_event_release(event), 0);
}

TEST_F(ScanPayload, QuarantineFullNotice)
{
    // KESP_NO_VM_ID appears in the notice as "0000-0000-0000"; file_size is signed, so -1 is kept.
    kesp_qtn_full_t *n = kesp_event_new_qtn_full(KESP_NO_VM_ID, KESP_QTN_LIMIT_APPLIANCE,
                                                 10241, 10, -1);
    ASSERT_NE(n, nullptr);
    EXPECT_STREQ(n->vm_id, "0000-0000-0000");
    EXPECT_EQ(n->limit_kind, 0u);
    EXPECT_EQ(n->used_kb, 10241u);
    EXPECT_EQ(n->limit_mb, 10u);
    EXPECT_EQ(n->file_size, -1);
    kesp_event_free_qtn_full(n);
    // INT64_MAX checks that file_size keeps its full signed 64-bit range.
    n = kesp_event_new_qtn_full("vm", KESP_QTN_LIMIT_VM, 0, 0, INT64_MAX);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->file_size, INT64_MAX);
    free(n); /* the notice travels with free as its payload release */
}

// Every free and the queue helpers must accept null and return without effect.
TEST(ScanPayloadNull, FreesAcceptNull)
{
    kesp_event_free_scan_request(nullptr);
    kesp_event_free_scan_result(nullptr);
    kesp_event_free_scan_task_start(nullptr);
    kesp_event_free_scan_task_stop(nullptr);
    kesp_event_free_qtn_full(nullptr);
    kesp_event_append_virus_info(nullptr, nullptr);
    EXPECT_EQ(kesp_event_free_top_virus_info(nullptr), nullptr);
    kesp_event_free_rtscan_filter(nullptr);
    // A null array with a nonzero count must not be read.
    kesp_event_free_rtscan_filters(nullptr, 3);
    kesp_event_free_rtscan_config(nullptr);
    kesp_event_free_ods_cmd(nullptr);
    kesp_event_free_ods_cmd_result(nullptr);
    kesp_event_free_ods_sync_request(nullptr);
    kesp_event_free_ods_sync_response(nullptr);
    kesp_event_free_ods_sync_infected_files(nullptr);
    kesp_event_free_convert_ods_sync_result(nullptr);
    kesp_event_free_quilm_connection(nullptr);
    kesp_event_free_hc_cat_common(nullptr);
    kesp_event_free_patterns_version(nullptr);
    kesp_event_free_get_notifications(nullptr);
}
