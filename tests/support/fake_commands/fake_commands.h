/* A fake of the daemon's command functions (zvam/zvam_commands.h) for the tests of
 * libzvam and zvamctl: every command records its call and returns the code set for
 * it (0 unless set). A few answer with fixed values so that out-values can be
 * checked: am_scan_get_status (AmScanState 1, AmScanKind 1), am_get_zvva_status
 * (Ready), am_get_metrics (UptimeSec 5), zvam_get_notifications ("n1", "n2"),
 * ac_get_inventory, ac_get_metrics and the taken-over status buffers. Texts of the
 * text replies are set with SetReply. A hook set for a command runs inside it (to
 * block, to count, to set the stop flag).
 *
 * Ownership is as the daemon has it: ac_get_status and ac_check_running_process_status
 * free their request, the other commands leave it to the caller. */
#ifndef ZV_FAKE_COMMANDS_H
#define ZV_FAKE_COMMANDS_H

#include <functional>
#include <string>
#include <vector>

#define ZV_FAKE_API __attribute__((visibility("default")))

namespace fake_commands {

struct FakeCall {
    std::string name;
    std::string vm;
    std::string args; /* record JSON, request bytes, value or text, by command */
};

ZV_FAKE_API void Reset();
ZV_FAKE_API std::vector<FakeCall> Calls();
ZV_FAKE_API size_t Count(const std::string &name);
ZV_FAKE_API void SetRc(const std::string &name, int rc);
ZV_FAKE_API void SetHook(const std::string &name, std::function<void()> hook);
/* Text answered by am_scan_sync_manual, am_recommendation_scan, sap_get_status and the
 * sensor commands; set for zvam_get_notifications, the one notification it hands over
 * (in place of "n1" and "n2"). */
ZV_FAKE_API void SetReply(const std::string &name, const std::string &text);
/* What am_set_global_config reports through its changed pointer. */
ZV_FAKE_API void SetChanged(int changed);
/* What am_global_config_not_running reports: features and module lines. */
ZV_FAKE_API void SetNotRunning(const std::vector<std::string> &features,
                               const std::vector<std::string> &modules);
/* What am_global_config_unknown_features reports. */
ZV_FAKE_API void SetUnknownFeatures(const std::vector<std::string> &features);

} // namespace fake_commands

#endif
