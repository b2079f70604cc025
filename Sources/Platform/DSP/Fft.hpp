#pragma once

#include <complex>
#include <memory>
#include <span>

namespace sonalith::dsp {

// Forward discrete Fourier transform of a real signal, of any length from 1 up.
//
// The transform is unscaled: bin k is the sum over n of x[n]·e^(−2πi·kn/N), exactly what a
// complex transform of the signal with zero imaginary part gives for k = 0 … N/2. Even lengths
// use a real-input transform of half the size; odd lengths a full complex one.
//
// Construction throws `DspError` for a length the transform cannot take (below 1, or one whose
// tables cannot be allocated), so a transform that exists always produces real spectra.
//
// Not thread-safe: an instance owns scratch memory; use one per thread.
class Fft {
public:
    explicit Fft(int length);
    ~Fft();
    Fft(Fft&&) noexcept;
    Fft& operator=(Fft&&) noexcept;
    Fft(const Fft&) = delete;
    Fft& operator=(const Fft&) = delete;

    int length() const { return length_; }
    // Number of non-redundant bins: length / 2 + 1.
    int binCount() const { return length_ / 2 + 1; }

    // `input` holds `length()` samples, `output` at least `binCount()` bins.
    void forward(std::span<const float> input, std::span<std::complex<float>> output);

    // Squared magnitudes of the `binCount()` bins of `input`, written to `power`.
    void powerSpectrum(std::span<const float> input, std::span<float> power);

private:
    struct Impl;
    int length_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sonalith::dsp
