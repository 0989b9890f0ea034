#include "engine/tarvik/face_attribute/face_attr_scores_internal.h"

#include <cmath>

#include "platform/ai_framework/ai_framework.h"

namespace ovra {

void ReadScores(const float* block, std::initializer_list<float*> fields) {
    size_t k = 0;
    for (float* field : fields) {
        const float v = block[k++];
        *field = std::isfinite(v) || AIIsAbsentValue(v) ? v : 0.0f;
    }
}

int32_t ArgMaxFinite(const float* block, uint32_t count) {
    int32_t best = -1;
    for (uint32_t k = 0; k < count; ++k) {
        if (std::isfinite(block[k]) && (best < 0 || block[k] > block[best])) {
            best = static_cast<int32_t>(k);
        }
    }
    return best;
}

void ReadAgeClass(const float* block, uint32_t count, const std::vector<float>& ages, float& age) {
    if (count > 0 && AIIsAbsentValue(block[0])) {
        age = AIAbsentValue();
        return;
    }
    const int32_t m = count == 0 ? 0 : ArgMaxFinite(block, count);
    if (m >= 0 && static_cast<size_t>(m) < ages.size()) {
        age = ages[static_cast<size_t>(m)];
    }
}

}  // namespace ovra
