/*
 * Checks Fft against a direct DFT for lengths from 1 to 1000, both in its n/2+1 complex bins and
 * in its power spectrum. It also checks that neither output is scaled by the length, and that
 * lengths below one throw DspError with a fixed message.
 */
#include "Platform/DSP/Fft.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "Platform/DSP/DspError.hpp"

namespace sonalith::dsp {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Only the first n/2+1 bins are computed, matching binCount. Here k·t is reduced mod n before
// scaling by 2π, so cos and sin get small angles: for n=1000, k=500, t=999, the product 499500
// becomes 500 and the angle is -π.
std::vector<std::complex<double>> naiveDft(const std::vector<float>& x) {
    const size_t n = x.size();
    std::vector<std::complex<double>> out(n / 2 + 1);
    for (size_t k = 0; k < out.size(); ++k) {
        std::complex<double> sum = 0.0;
        for (size_t t = 0; t < n; ++t) {
            const double angle = -2.0 * std::numbers::pi * static_cast<double>(k * t % n) / static_cast<double>(n);
            sum += static_cast<double>(x[t]) * std::complex<double>(std::cos(angle), std::sin(angle));
        }
        out[k] = sum;
    }
    return out;
}

struct LengthCase {
    const char* name;
    int length;
};

class FftLengthTest : public ::testing::TestWithParam<LengthCase> {};

// Even lengths take the real-input path, odd ones (including primes) the complex path.
TEST_P(FftLengthTest, matchesNaiveDftAndItsPowerSpectrum) {
    const int n = GetParam().length;
    // Seeding with the length makes each case's signal the same on every run.
    std::mt19937 random(static_cast<unsigned>(n));
    std::uniform_real_distribution<float> uniform(-1.0F, 1.0F);
    std::vector<float> signal(static_cast<size_t>(n));
    for (float& value : signal) {
        value = uniform(random);
    }
    Fft fft(n);
    ASSERT_EQ(fft.binCount(), n / 2 + 1);
    std::vector<std::complex<float>> bins(static_cast<size_t>(fft.binCount()));
    std::vector<float> power(static_cast<size_t>(fft.binCount()));
    fft.forward(signal, bins);
    fft.powerSpectrum(signal, power);

    const auto expected = naiveDft(signal);
    // The allowed error grows with √n; for n=400 it is 1e-4·20·4 = 0.008.
    const double tolerance = 1e-4 * std::sqrt(static_cast<double>(n)) * 4;
    for (size_t k = 0; k < expected.size(); ++k) {
        EXPECT_NEAR(bins[k].real(), expected[k].real(), tolerance) << "bin " << k;
        EXPECT_NEAR(bins[k].imag(), expected[k].imag(), tolerance) << "bin " << k;
        // Power is |X|², so an error e in X moves it by about 2|X|e; the tolerance widens with |X|
        // for that reason.
        EXPECT_NEAR(power[k], std::norm(expected[k]), tolerance * (1.0 + 2.0 * std::abs(expected[k]))) << "bin " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, FftLengthTest,
                         ::testing::Values(LengthCase{"one", 1}, LengthCase{"two", 2}, LengthCase{"prime7", 7},
                                           LengthCase{"prime97", 97}, LengthCase{"window400", 400},
                                           LengthCase{"power512", 512}, LengthCase{"mixed1000", 1000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FftTest, unitImpulseHasFlatUnscaledSpectrum) {
    Fft fft(8);
    std::vector<float> impulse(8, 0.0F);
    // An impulse of 2 at t=0 gives X_k = 2 in every bin, so each power is 4 only if no 1/n factor
    // is applied; 5 bins is 8/2+1.
    impulse[0] = 2.0F;
    std::vector<float> power(5);
    fft.powerSpectrum(impulse, power);
    EXPECT_THAT(power, ::testing::Each(::testing::FloatEq(4.0F)));
}

TEST(FftTest, rejectsLengthsBelowOneAtConstruction) {
    EXPECT_THAT([] { Fft fft(0); }, ThrowsMessage<DspError>(StrEq("FFT length not supported: 0 (must be at least 1)")));
    EXPECT_THAT([] { Fft fft(-4); },
                ThrowsMessage<DspError>(StrEq("FFT length not supported: -4 (must be at least 1)")));
}

}  // namespace
}  // namespace sonalith::dsp
