// Reading attribute scores out of model outputs: scores are copied as the model gives them (no
// softmax or threshold), a score the model marks absent (AIAbsentValue) stays absent, any other
// non-finite score leaves its field 0, and an age class is the largest finite score of its block
// (the lowest index on ties; an absent block leaves the age absent).
#ifndef TARVIK_ENGINE_TARVIK_FACE_ATTRIBUTE_FACE_ATTR_SCORES_INTERNAL_H
#define TARVIK_ENGINE_TARVIK_FACE_ATTRIBUTE_FACE_ATTR_SCORES_INTERNAL_H

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace ovra {

// Field k of fields receives block[k] (0 when it is not finite and not the absent marker).
void ReadScores(const float* block, std::initializer_list<float*> fields);

// Index of the largest finite value of block[0, count), the lowest index winning ties; -1 when no
// value is finite.
int32_t ArgMaxFinite(const float* block, uint32_t count);

// age = ages[class of block[0, count)], or ages[0] when count is 0; the absent marker when the block
// is absent; unchanged when no score is finite or the class has no age.
void ReadAgeClass(const float* block, uint32_t count, const std::vector<float>& ages, float& age);

}  // namespace ovra

#endif
