#pragma once

#include <QMenu>

#include <functional>
#include <optional>
#include <utility>

// The frame editor's tools menu and the small questions its entries ask. The menu is built anew
// each time it opens, so its entries show what undo, redo and playback can do at that moment;
// an entry whose function is empty is left out. A chosen entry's function is not run inside the
// menu: Chosen hands it over once the menu has closed, so the dialogs it opens run on their own.
class EditToolsMenu : public QMenu {
    Q_OBJECT
public:
    struct Tools {
        std::function<void()> fnUndo;
        std::function<void()> fnRedo;
        std::function<void()> fnPlay;
        std::function<void()> fnCrop;
        std::function<void()> fnTrim;
        std::function<void()> fnRemoveNth;
        std::function<void()> fnSpeedHalf;
        std::function<void()> fnSpeedDouble;
        std::function<void()> fnSpeedOther;
        std::function<void()> fnReverse;
        std::function<void()> fnYoyo;
        std::function<void()> fnDuplicates;
        std::function<void()> fnNearDuplicates;
        bool bCanUndo = false;
        bool bCanRedo = false;
        bool bPlaying = false;
    };

    EditToolsMenu(QWidget* parent, const Tools& tools);

    // The function of the entry chosen; empty when the menu closed without a choice.
    const std::function<void()>& Chosen() const { return fnChosen; }

    // The first and last frame (1-based, first <= last) of a range to delete out of nFrames,
    // starting at nFirst..nLast; nothing when cancelled.
    static std::optional<std::pair<int, int>> AskRange(
        QWidget* parent, int nFrames, int nFirst, int nLast);
    // N for "remove every Nth frame", 2..nFrames; nothing when cancelled.
    static std::optional<int> AskEveryNth(QWidget* parent, int nFrames);
    // A speed factor (2 = twice as fast); nothing when cancelled.
    static std::optional<double> AskSpeed(QWidget* parent);
    // Tells how many frames were merged into the ones before them.
    static void TellMerged(QWidget* parent, int nMerged);

    // The texts of the entries that change, for the editor's button and the tests.
    static QString PlayText() { return tr("播放"); }
    static QString StopText() { return tr("停止"); }

private:
    void AddEntry(const QString& strText, const std::function<void()>& fn, bool bEnabled = true);

    std::function<void()> fnChosen;
};
