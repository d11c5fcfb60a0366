/* Pattern files: a parse either fails with a line number or gives signatures that keep
 * every rule of the format. */
#include <stdlib.h>

#include "brenic_fuzz.h"
#include "brenic_internal.h"

int BrenicFuzzPattern(const uint8_t *data, size_t size)
{
    // Each input is parsed twice, once as a full file and once as head only, and both results face
    // the same checks.
    for (bool head_only : {false, true}) {
        brenic::PatternSet set;
        size_t line = 0;
        std::string why;
        int rc = brenic::ParsePattern(reinterpret_cast<const char *>(data), size, &set, head_only,
                                      &line, &why);
        if (rc != 0) {
            // A failed parse must be a format error that gives a non-zero line and a reason.
            if (rc != KXERR_PATTERN_FORMAT || line == 0 || why.empty())
                abort();
            continue;
        }
        if (set.version == 0)
            abort();
        // Every signature must keep the format's bounds: marker length, name and major type sizes,
        // and unscannable and error codes that are not positive.
        for (const brenic::Signature &sig : set.signatures)
            if (sig.marker.size() < brenic::kMinMarker || sig.marker.size() > brenic::kMaxMarker ||
                sig.name.empty() || sig.name.size() >= KX_VIRUS_NAME_SIZE ||
                sig.major.size() >= KX_MAJOR_TYPE_NAME_SIZE || sig.unscannable > 0 || sig.error > 0)
                abort();
        brenic::Bundle bundle;
        std::shared_ptr<brenic::PatternSet> shared(new brenic::PatternSet());
        shared->signatures = set.signatures;
        // The delays are zeroed only in the copy; the parsed set is left as it was.
        for (brenic::Signature &sig : shared->signatures)
            sig.delay_ms = 0;
        bundle.families["f."] = shared;
        bundle.Build();
        /* Every marker is found in a buffer that holds it. */
        for (const brenic::Signature &sig : shared->signatures) {
            // The marker comes after two bytes, so its hit must be at offset 2; for example,
            // marker ABCD gives xyABCDz with the hit at 2.
            std::string text = "xy" + sig.marker + "z";
            bool found = false;
            bundle.matcher->Find(reinterpret_cast<const uint8_t *>(text.data()), text.size(),
                                 text.size(), 0, [&](const brenic::Signature *s, int64_t at) {
                                     // Other signatures may match as well; only a hit of this
                                     // marker at offset 2 counts.
                                     found = found || (s->marker == sig.marker && at == 2);
                                 });
            if (!found)
                abort();
        }
    }
    return 0;
}
