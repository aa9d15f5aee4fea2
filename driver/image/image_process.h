// The chained processing steps of the read path.
//
// Each step reads the valid lines of one ImageBuffer and writes its result
// into the next: ColorRegAdjust moves the red and blue samples of a colour
// scan to the instant at which green was taken (and smooths green),
// GammaMapping applies the caller's gamma tables. Both keep everything they
// need from one call to the next in buffers made at set-up.
#pragma once

#include "image/image_buffer.h"

#include <memory>

class ImageProcess : public ErrorContainer
{
public:
    ImageProcess() = default;
    virtual ~ImageProcess() = default;
    ImageProcess(const ImageProcess&) = delete;
    ImageProcess& operator=(const ImageProcess&) = delete;

    // Reads the valid lines of pInput and leaves the result in pOutput; the
    // input is not changed.
    virtual BOOL Process(ImageBuffer* pInput, ImageBuffer* pOutput);
};

struct GAMMA_PARAMETER {
    DWORD dwType;         // 1 one channel (8 bits per pixel), 2 three channels (24)
    DWORD dwPixels;       // pixels per line of the output
    BYTE byTable[3][256]; // one channel: table 0 only; three: red, green, blue
};

class GammaMapping : public ImageProcess
{
public:
    BOOL SetParameter(const GAMMA_PARAMETER& parameter);
    BOOL Process(ImageBuffer* pInput, ImageBuffer* pOutput) override;

private:
    GAMMA_PARAMETER m_Parameter{};
};

struct COLOR_REG_PARAMETER {
    DWORD dwType;   // 2 (24 bits per pixel)
    DWORD dwPixels; // pixels per line
    // Red, green, blue; each the weights of the previous, current and next line.
    double lfWeight[9];
};

class ColorRegAdjust : public ImageProcess
{
public:
    ColorRegAdjust();
    ~ColorRegAdjust() override;

    BOOL SetParameter(const COLOR_REG_PARAMETER& parameter);
    // The output lags the input by one line: a line is written once its
    // successor has arrived, the image's last line with the call that brings it.
    BOOL Process(ImageBuffer* pInput, ImageBuffer* pOutput) override;

    // The weights of a scan whose lines take dwLinePeriod and whose red, green
    // and blue exposures are dwLED[0..2], all in the engine's time units.
    static void ComputeWeights(const DWORD dwLED[3], DWORD dwLinePeriod, double lfWeight[9]);

private:
    COLOR_REG_PARAMETER m_Parameter{};
    std::unique_ptr<ImageBuffer> m_pOldImageBuffer;
    std::unique_ptr<ImageBuffer> m_pTempImageBuffer;
    BOOL m_bCarried = FALSE;
    DWORD m_dwFirstToProcess = 0;
};
