#pragma once

class QApplication;

namespace tarnwick::chrome {

// The program's one look, set once at start-up for every window: Fusion, a near-black palette and a
// few style-sheet rules for the banner-coloured buttons.
void applyDarkStyle(QApplication& app);

} // namespace tarnwick::chrome
