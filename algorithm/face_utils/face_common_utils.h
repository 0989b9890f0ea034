// Common utilities of the face engines: tensor creation, box operations and image-side helpers.
#ifndef TARVIK_ALGORITHM_FACE_UTILS_FACE_COMMON_UTILS_H
#define TARVIK_ALGORITHM_FACE_UTILS_FACE_COMMON_UTILS_H

#include "algorithm/face_utils/face_ai_common_utils.h"
#include "algorithm/face_utils/face_cv_common_utils.h"
#include "algorithm/face_utils/face_nn_common_utils.h"

#endif
