/*
 * Forward real FFT on kissfft. The constructor allocates real-input tables for even lengths and
 * complex tables for odd ones. forward runs whichever exists: for even lengths it writes straight
 * into the caller's buffer, for odd lengths it goes through the scratch vectors. powerSpectrum
 * uses the internal spectrum vector as forward's output and then squares each bin's magnitude.
 */
#include "Platform/DSP/Fft.hpp"

#include <kiss_fft.h>
#include <kiss_fftr.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "Platform/DSP/DspError.hpp"

namespace sonalith::dsp {

// The reinterpret_casts between the caller's complex floats and kiss_fft_cpx rely on the two
// having the same size.
static_assert(sizeof(std::complex<float>) == sizeof(kiss_fft_cpx));

struct Fft::Impl {
    kiss_fftr_cfg realConfig = nullptr;     // even lengths
    kiss_fft_cfg complexConfig = nullptr;   // odd lengths
    std::vector<kiss_fft_cpx> complexIn;    // odd lengths: the signal with zero imaginary part
    std::vector<kiss_fft_cpx> spectrum;

    ~Impl() {
        // Only one of the two configs is ever allocated; free on the null one does nothing.
        std::free(realConfig);
        std::free(complexConfig);
    }
};

Fft::Fft(int length) : length_(length), impl_(std::make_unique<Impl>()) {
    if (length < 1) {
        throw DspError::unsupportedLength(length, "must be at least 1");
    }
    if (length % 2 == 0) {
        impl_->realConfig = kiss_fftr_alloc(length, 0, nullptr, nullptr);
        // For even lengths spectrum holds exactly binCount bins. It is only used by powerSpectrum,
        // as forward's output.
        impl_->spectrum.resize(static_cast<size_t>(length / 2 + 1));
    } else {
        impl_->complexConfig = kiss_fft_alloc(length, 0, nullptr, nullptr);
        impl_->complexIn.resize(static_cast<size_t>(length));
        // For odd lengths kissfft computes all N bins, and forward copies out only the first
        // N/2+1.
        impl_->spectrum.resize(static_cast<size_t>(length));
    }
    // A null config means the table allocation failed, and the object is not kept.
    if (impl_->realConfig == nullptr && impl_->complexConfig == nullptr) {
        throw DspError::unsupportedLength(length, "cannot allocate the transform tables");
    }
}

Fft::~Fft() = default;
Fft::Fft(Fft&&) noexcept = default;
Fft& Fft::operator=(Fft&&) noexcept = default;

void Fft::forward(std::span<const float> input, std::span<std::complex<float>> output) {
    if (input.size() < static_cast<size_t>(length_) || output.size() < static_cast<size_t>(binCount())) {
        throw std::invalid_argument("Fft::forward: buffers shorter than the transform length");
    }
    Impl& impl = *impl_;
    if (impl.realConfig != nullptr) {
        kiss_fftr(impl.realConfig, input.data(), reinterpret_cast<kiss_fft_cpx*>(output.data()));
        return;
    }
    for (int n = 0; n < length_; ++n) {
        impl.complexIn[static_cast<size_t>(n)] = kiss_fft_cpx{input[static_cast<size_t>(n)], 0.0F};
    }
    kiss_fft(impl.complexConfig, impl.complexIn.data(), impl.spectrum.data());
    // Bins above N/2 are the complex conjugates of these for a real input, so they are dropped.
    for (int k = 0; k < binCount(); ++k) {
        const kiss_fft_cpx bin = impl.spectrum[static_cast<size_t>(k)];
        output[static_cast<size_t>(k)] = {bin.r, bin.i};
    }
}

void Fft::powerSpectrum(std::span<const float> input, std::span<float> power) {
    if (power.size() < static_cast<size_t>(binCount())) {
        throw std::invalid_argument("Fft::powerSpectrum: power buffer shorter than the bin count");
    }
    // For odd lengths forward then copies spectrum onto itself, the same memory, which leaves the
    // bins as they are.
    auto* bins = reinterpret_cast<std::complex<float>*>(impl_->spectrum.data());
    forward(input, std::span<std::complex<float>>(bins, impl_->spectrum.size()));
    const int count = binCount();
    for (int k = 0; k < count; ++k) {
        const float re = bins[k].real();
        const float im = bins[k].imag();
        power[static_cast<size_t>(k)] = re * re + im * im;
    }
}

}  // namespace sonalith::dsp
