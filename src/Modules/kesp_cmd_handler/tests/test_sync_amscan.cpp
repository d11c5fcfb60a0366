/* The synchronous manual scan's JSON forms around the real AM scan module: a request
 * parsed by the command handler's parser goes to the module (loaded through the module
 * manager beside the dispatcher, scan control a stand-in), and the module's answer is
 * printed as the agent's reply with the verdicts. */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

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
    AmscanHost host;
    host.scanctrl.on_event = [](kesp_event *event) {
        if (event->event_type == KESP_EVENT_SCANENGINE_GET_DUP_MS_CONFIG) {
            kesp_am_config *config = kesp_event_new_am_config();
            config->action_1st = 7;
            event->result = config;
            event->result_size = sizeof(kesp_am_config);
            event->result_free = kesp_event_free_am_config;
        } else if (event->event_type == KESP_EVENT_COMMON_SCAN_SYNC) {
            const auto *request = static_cast<const kesp_scan_request *>(event->payload);
            kesp_scan_result *result = kesp_event_new_scan_result();
            if (strstr(request->target, "bad") != nullptr) {
                kesp_scan_virus_info *info = kesp_event_new_virus_info();
                strncpy(info->virus_name, "Eicar_test_file", sizeof(info->virus_name) - 1);
                info->malware_type = 3;
                info->action_1st = 2;
                kesp_event_append_virus_info(result, info);
                result->quarantine_info = strdup("q1");
            }
            event->result = result;
            event->result_size = sizeof(kesp_scan_result);
            event->result_free = kesp_event_free_scan_result;
        }
    };
    EXPECT_EQ(host.Apply(VmConfigEvent(-1)), 0);

    kesp_ods_sync_request *request = kesp_event_new_ods_sync_request();
    std::string text = "{\"batchID\":\"b-7\",\"traceID\":\"t-7\",\"action\":2,\"fileLists\":[\"" +
                       dir.Path() + "/clean\",\"" + dir.Path() + "/bad\"]}";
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
    EXPECT_EQ(convert_ods_sync_report(answer->rc, answer->request, answer->response),
              "{\"errorCode\":0,\"batchID\":\"b-7\",\"traceID\":\"t-7\",\"numOfFileScanned\":2,"
              "\"numOfFileInfected\":1,\"infectedFiles\":[{\"eventType\":\"am\",\"event\":{"
              "\"path\":\"" + dir.Path() + "/bad\",\"virusName\":\"Eicar_test_file\","
              "\"virusMajorType\":3,\"action\":3,\"quarantineID\":\"q1.qtn\",\"errorCode\":0}}]}");
    kesp_event_release(event);
}
