#pragma once

class QWidget;

// Prints what drawing the mouse pointer into a recording costs per frame at 1280x720: asking the
// X server for the pointer's image and blending it in, against the grab's own time. The pointer
// is put over wgtUnderPointer, a window that covers the frame, with a 32x32 see-through image.
void PrintPointerCost(QWidget* wgtUnderPointer);
