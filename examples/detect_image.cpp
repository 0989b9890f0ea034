// From an image file to face boxes and objects, through the factory alone: what a camera service
// does with the registered kinds "Detection" and "TouchDetection".
//
//   example_detect IMAGE MODELS_DIR [X Y]
//
// MODELS_DIR holds the containers under their registered file names (multitask_tiny.omc,
// touchDetection.omc; `make models` writes them to models/). With X Y (image pixels) the object
// under that point is printed too.
#include <tarvik/tarvik.h>

#include <cstdio>
#include <cstdlib>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3 && argc != 5) {
        std::fprintf(stderr, "usage: example_detect IMAGE MODELS_DIR [X Y]\n");
        return 2;
    }
    const cv::Mat bgr = cv::imread(argv[1], cv::IMREAD_COLOR);
    if (bgr.empty()) {
        std::fprintf(stderr, "example_detect: cannot read %s\n", argv[1]);
        return 1;
    }

    // Real networks: model containers run by OpenCV's DNN module (link tarvik_onnx).
    ovra::RegisterOnnxBackend();
    // The registry resolves registered file names in these folders (the device's own by default).
    ovra::FaceEngineMgr::GetInstance().SetModelDirs(argv[2], argv[2]);

    // How the engines get their frames: device 1 is packed BGR through the CPU pre-processing, which
    // prepares NHWC tensors (dimOrder 0); modelType 0 asks for float outputs, which the decoders read.
    ovra::Options options;
    options.device = 1;
    options.dimOrder = 0;
    options.modelType = 0;
    options.imgFormat = ovra::TK_IMAGE_BGR888;

    // One frame: its size, row pitch in pixels, pixel format, orientation and the pixels in a
    // framework tensor that refers to the image's memory without copying it.
    ovra::AIImageInfo image;
    image.width = static_cast<float>(bgr.cols);
    image.height = static_cast<float>(bgr.rows);
    image.stride = static_cast<float>(bgr.step[0] / 3);
    image.format = ovra::TK_IMAGE_BGR888;
    image.degree = 0;
    auto pixels = std::static_pointer_cast<ovra::AISimpleTensor>(
        ovra::AITensorFactory::GetInstance()->CreateTensor("AISimpleTensor"));
    if (pixels == nullptr) {
        return 1;
    }
    pixels->SetBuffer(bgr.data, static_cast<int32_t>(bgr.total() * bgr.elemSize()), false);
    image.imageTensor = pixels;

    ovra::TarvikFactory factory;
    std::shared_ptr<ovra::DetectionBase> detector = factory.CreateDetection("DETECTION", options);
    if (detector == nullptr) {
        std::fprintf(stderr, "example_detect: no \"Detection\" engine (is multitask_tiny.omc in %s?)\n", argv[2]);
        return 1;
    }
    ovra::DetectionResults results;
    ovra::DetectionConfig config;
    config.faceDetection = true;
    config.objectDetection = true;
    if (detector->Process(image, results, config) != 0) {
        std::fprintf(stderr, "example_detect: detection failed\n");
        return 1;
    }
    // Faces come in frame pixels; objects as fractions of the frame with a label 1..7.
    static const char* const kNames[] = {"person", "bicycle", "car", "motorcycle", "cat", "dog", "cup"};
    for (const ovra::TKFaceBBox& f : results.faceBboxes) {
        std::printf("face %.0f %.0f %.0f %.0f conf %.2f\n", f.left, f.top, f.right, f.bottom, f.faceConf);
    }
    for (const ovra::DetectionBox& o : results.objectBoxes) {
        const char* name = o.label >= 1 && o.label <= 7 ? kNames[o.label - 1] : "?";
        std::printf("object %s %.0f %.0f %.0f %.0f score %.2f\n", name, o.x1 * image.width, o.y1 * image.height,
                    o.x2 * image.width, o.y2 * image.height, o.score);
    }

    if (argc == 5) {
        std::shared_ptr<ovra::TouchDetection> touch = factory.CreateTouchDetection("TouchDetection", options);
        if (touch == nullptr) {
            std::fprintf(stderr, "example_detect: no \"TouchDetection\" engine\n");
            return 1;
        }
        // The camera's 3A region round the touched point, in a coordinate space of the image's size.
        vq::Controls3ARegion region;
        region.left = region.right = std::atoi(argv[3]);
        region.top = region.bottom = std::atoi(argv[4]);
        region.coordWidth = bgr.cols;
        region.coordHeight = bgr.rows;
        std::vector<ovra::DetectionBox> chosen;
        if (touch->Process(image, region, chosen) != 0 || chosen.empty()) {
            std::fprintf(stderr, "example_detect: touch detection failed\n");
            return 1;
        }
        const ovra::DetectionBox& b = chosen[0];
        std::printf("touch %.0f %.0f %.0f %.0f score %.2f\n", b.x1 * image.width, b.y1 * image.height,
                    b.x2 * image.width, b.y2 * image.height, b.score);
    }
    return 0;
}
