/* The synchronous manual scan's JSON forms around the real AM scan module: a request
 * parsed by the command handler's parser goes to the module (loaded through the module
 * manager beside the dispatcher, scan control a stand-in), and the module's answer is
 * printed as the agent's reply with the verdicts. */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "amscan_test_host.h"
#include "cmdh_sync_json.h"
#include "kespcommon/kesp_ctx.h"
#include "kespcommon/kesp_ids.h"

TEST(CmdhSyncAmscan, RepliesWithTheModulesVerdicts)
{
    LogMask mask(0xff);
    LogCapture log;
    ScratchDir dir;
    dir.Write("clean", "0123");
    dir.Write("bad", "X5O!");
    dir.Write("bad_fails", "X5O!");
    ASSERT_EQ(symlink((dir.Path() + "/bad").c_str(), (dir.Path() + "/link").c_str()), 0);
    AmscanHost host;
    host.scanctrl.on_event = [](kesp_event *event) {
        if (event->event_type == KESP_EVENT_SCANENGINE_GET_DUP_MS_CONFIG) {
            kesp_am_config *config = kesp_event_new_am_config();
            config->action_1st = 7;
            event->result = config;
            event->result_size = sizeof(kesp_am_config);
            event->result_free = kesp_event_free_am_config;
        } else if (event->event_type == KESP_EVENT_COMMON_SCAN_SYNC) {
            /* As the real scan control records it: the verdict, the file's actions and
             * their results in the result; the detection node carries none. */
            const auto *request = static_cast<const kesp_scan_request *>(event->payload);
            kesp_scan_result *result = kesp_event_new_scan_result();
            result->scan_rc = 1;
            result->scanned = 1;
            if (strstr(request->target, "bad") != nullptr) {
                kesp_scan_virus_info *info = kesp_event_new_virus_info();
                strncpy(info->virus_name, "Eicar_test_file", sizeof(info->virus_name) - 1);
                info->malware_type = 3;
                kesp_event_append_virus_info(result, info);
                result->scan_rc = 2;
                result->first_action = static_cast<uint8_t>(request->am_config->action_1st);
                result->second_action = 25;
                const bool fails = strstr(request->target, "fails") != nullptr;
                result->first_action_result = fails ? -95 : 0;
                if (!fails)
                    result->quarantine_info = strdup("q1");
            }
            event->result = result;
            event->result_size = sizeof(kesp_scan_result);
            event->result_free = kesp_event_free_scan_result;
        }
    };
    EXPECT_EQ(host.Apply(VmConfigEvent(-1)), 0);

    kesp_ods_sync_request *request = kesp_event_new_ods_sync_request();
    /* action 3: quarantine */
    std::string text = "{\"batchID\":\"b-7\",\"traceID\":\"t-7\",\"action\":3,\"fileLists\":[\"" +
                       dir.Path() + "/clean\",\"" + dir.Path() + "/bad\",\"" + dir.Path() +
                       "/bad_fails\",\"" + dir.Path() + "/link\"]}";
    ASSERT_EQ(convert_ods_sync_request(request, text.c_str()), 0);
    kesp_event *event = kesp_event_alloc(0);
    event->target_module_id = KESP_EVENT_AMSCAN;
    event->source_module_id = 0x132000;
    event->event_type = KESP_EVENT_AMSCAN_MS_SYNC;
    event->payload = request;
    event->payload_free = kesp_event_free_ods_sync_request;
    ASSERT_EQ(send_kesp_event_sync(event), 0);
    auto *answer = static_cast<kesp_convert_ods_sync_result *>(event->result);
    ASSERT_NE(answer, nullptr);
    /* Quarantined; quarantine failed (-95, nothing in its place); a link listed, not
     * followed (-ELOOP). */
    EXPECT_EQ(convert_ods_sync_report(answer->rc, answer->request, answer->response),
              "{\"errorCode\":0,\"batchID\":\"b-7\",\"traceID\":\"t-7\",\"numOfFileScanned\":3,"
              "\"numOfFileInfected\":2,\"infectedFiles\":[{\"eventType\":\"am\",\"event\":{"
              "\"path\":\"" + dir.Path() + "/bad\",\"virusName\":\"Eicar_test_file\","
              "\"virusMajorType\":3,\"action\":3,\"quarantineID\":\"q1.qtn\",\"errorCode\":0}},"
              "{\"eventType\":\"am\",\"event\":{"
              "\"path\":\"" + dir.Path() + "/bad_fails\",\"virusName\":\"Eicar_test_file\","
              "\"virusMajorType\":3,\"action\":3,\"quarantineID\":\"\",\"errorCode\":-95}},"
              "{\"eventType\":\"am\",\"event\":{"
              "\"path\":\"" + dir.Path() + "/link\",\"virusName\":\"\","
              "\"virusMajorType\":0,\"action\":1,\"quarantineID\":\"\",\"errorCode\":-40}}]}");
    kesp_event_release(event);
}
