#pragma once

namespace ferrow {

class StyleBook;

// Switches the look of every form at once.
class TThemes {
public:
    // Gives ATheme to each form the application owns, in creation order; data modules are skipped.
    void ChaingeStyle(const StyleBook* ATheme);
};

} // namespace ferrow
