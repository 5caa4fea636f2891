#pragma once

// One shared object per brightness, for screens that pick their own constant colours by it.
class BrightnessPalette {
public:
    static const BrightnessPalette& of(bool light)
    {
        static const BrightnessPalette lightPalette(true), darkPalette(false);
        return light ? lightPalette : darkPalette;
    }
    bool isLight() const { return m_isLight; }

private:
    explicit BrightnessPalette(bool light)
        : m_isLight(light)
    {
    }
    bool m_isLight;
};
