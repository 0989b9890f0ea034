// The head pose of the face angle service on the landmark container's own output weights: MediaPipe's
// canonical face (face_geometry_468.f32 of `make models`) turned through the service's camera, its 468
// projected vertices passed through the container's output adapter (the 1 x 1 convolution read from
// the container's network) and the 71 points handed to TKFaceAngle71. The pose must come back as it
// was set: the adapter's eight pose points carry the face's depths, so the service's flat 8-point
// model does not read yaw about double as single vertices make it (up to 29 degrees off at 35 degrees
// of yaw). Without the containers the test is skipped.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <opencv2/dnn.hpp>
#include <string>
#include <vector>

#include "engine/tarvik/face_angle/face_angle_variants.h"
#include "tests/support/pose_fixture.h"
#include "tests/support/real_frames.h"

namespace {

constexpr int kVertices = 468;
constexpr int kOutputs = 142;

// The output adapter: the convolution taking the 468 x 3 mesh values to the 142 point values.
bool ReadAdapter(const std::string& onnx, std::vector<float>& weights, std::vector<float>& bias) {
    cv::dnn::Net net = cv::dnn::readNetFromONNX(onnx);
    for (const std::string& name : net.getLayerNames()) {
        const cv::Ptr<cv::dnn::Layer> layer = net.getLayer(name);
        if (layer->type == "Convolution" && layer->blobs.size() == 2 &&
            layer->blobs[0].total() == static_cast<size_t>(kOutputs) * kVertices * 3 &&
            layer->blobs[1].total() == static_cast<size_t>(kOutputs)) {
            weights.assign(layer->blobs[0].ptr<float>(), layer->blobs[0].ptr<float>() + layer->blobs[0].total());
            bias.assign(layer->blobs[1].ptr<float>(), layer->blobs[1].ptr<float>() + kOutputs);
            return true;
        }
    }
    return false;
}

class RealPose : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string dir = tarvik_test::ModelsDir();
        std::ifstream geometry(dir + "face_geometry_468.f32", std::ios::binary);
        if (!geometry.good() || !std::ifstream(dir + "face_landmark.onnx").good()) {
            GTEST_SKIP() << "the landmark container is not in " << dir << ": the real networks were not fetched";
        }
        std::vector<float> raw(kVertices * 3);
        geometry.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(raw.size() * sizeof(float)));
        ASSERT_TRUE(geometry.good()) << "face_geometry_468.f32 is short";
        // Centimetres, x right, y up, z towards the viewer; the pose model's axes have y down and z away.
        for (int i = 0; i < kVertices; ++i) {
            face_.push_back({raw[3 * i], -raw[3 * i + 1], -raw[3 * i + 2]});
        }
        ASSERT_TRUE(ReadAdapter(dir + "face_landmark.onnx", weights_, bias_)) << "no output adapter in the network";
    }

    // The adapter on mesh values m (468 x 3): the 142 outputs, fractions of the crop.
    std::vector<double> Adapter(const std::vector<double>& m) const {
        std::vector<double> out(kOutputs);
        for (int o = 0; o < kOutputs; ++o) {
            double s = bias_[o];
            for (int i = 0; i < kVertices * 3; ++i) {
                s += static_cast<double>(weights_[static_cast<size_t>(o) * kVertices * 3 + i]) * m[i];
            }
            out[o] = s;
        }
        return out;
    }

    std::vector<tarvik_test::Point3> face_;
    std::vector<float> weights_, bias_;
};

TEST_F(RealPose, TheCanonicalFaceTurnedComesBackWithinOneDegree) {
    constexpr double kWidth = 720.0, kHeight = 528.0;
    // The adapter maps face mesh's canvas pixels to fractions of the crop, u = (x - 16) / 160: its
    // inverse gives the frame point when the mesh values are the frame pixels themselves.
    constexpr double kInner = 160.0, kPad = 16.0;
    auto angle = ovra::CreateTKFaceAngle71();
    ASSERT_NE(angle, nullptr);
    ASSERT_EQ(angle->Init(), 0);
    ovra::AIImageInfo image;
    image.width = static_cast<float>(kWidth);
    image.height = static_cast<float>(kHeight);
    image.stride = image.width;
    const tarvik_test::Camera camera{kWidth / 2, kHeight / 2, kWidth, kWidth};

    // Where the adapter's centre point (landmark 26, the model's origin) lies on the face: the head is
    // placed with it on the optical axis, 60 cm away, where the service puts that landmark.
    std::vector<double> coords(kVertices * 3, 0.0);
    double origin[3];
    for (int axis = 0; axis < 3; ++axis) {
        for (int i = 0; i < kVertices; ++i) {
            coords[3 * i] = axis == 0 ? face_[i].x : axis == 1 ? face_[i].y : face_[i].z;
        }
        origin[axis] = Adapter(coords)[2 * 26] * kInner + kPad;
    }

    const double yaws[] = {-35, -20, 0, 20, 35}, pitches[] = {-25, 0, 25}, rolls[] = {-15, 0, 15};
    double worst[3] = {0, 0, 0};
    for (double yaw : yaws) {
        for (double pitch : pitches) {
            for (double roll : rolls) {
                // The service reads pitch as minus the turn about x (its decomposition's first angle).
                const tarvik_test::Rotation r = tarvik_test::FromEuler(-pitch, yaw, roll);
                double t[3];
                for (int a = 0; a < 3; ++a) {
                    t[a] =
                        (a == 2 ? 60.0 : 0.0) - (r.m[a][0] * origin[0] + r.m[a][1] * origin[1] + r.m[a][2] * origin[2]);
                }
                std::vector<double> mesh(kVertices * 3, 0.0);
                for (int i = 0; i < kVertices; ++i) {
                    tarvik_test::Project(camera, r, t, face_[i], mesh[3 * i], mesh[3 * i + 1]);
                }
                const std::vector<double> out = Adapter(mesh);
                ovra::TKFacePoints points;
                points.pointNum = 71;
                for (int j = 0; j < 71; ++j) {
                    points.x[j] = static_cast<float>(out[2 * j] * kInner + kPad);
                    points.y[j] = static_cast<float>(out[2 * j + 1] * kInner + kPad);
                }
                std::vector<ovra::TKFaceEulerAngle> angles;
                ASSERT_EQ(angle->Process(image, {points}, angles), 0);
                ASSERT_EQ(angles.size(), 1u);
                const double err[3] = {std::fabs(angles[0].pitch - pitch), std::fabs(angles[0].yaw - yaw),
                                       std::fabs(angles[0].roll - roll)};
                for (int a = 0; a < 3; ++a) {
                    worst[a] = std::max(worst[a], err[a]);
                }
                EXPECT_LT(std::max({err[0], err[1], err[2]}), 1.0)
                    << "set pitch " << pitch << " yaw " << yaw << " roll " << roll << ", solved " << angles[0].pitch
                    << " " << angles[0].yaw << " " << angles[0].roll;
            }
        }
    }
    std::printf("largest error, pitch yaw roll: %.2f %.2f %.2f degrees\n", worst[0], worst[1], worst[2]);
}

}  // namespace
