#pragma once

#include <QAbstractScrollArea>
#include <QElapsedTimer>
#include <QStringList>
#include <QTimer>

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace ferrow {

// The server's log: a read-only list of lines that grows for the life of the process (days,
// millions of lines). A text document keeps a layout per paragraph, several hundred bytes a line;
// here a line costs its UTF-8 bytes and one offset, and only the lines on screen are laid out.
// Selection is by whole lines, which is what an operator copies out of a log.
class TLogView : public QAbstractScrollArea {
    Q_OBJECT
public:
    explicit TLogView(QWidget* parent = nullptr);
    ~TLogView() override;

    // Each string is one line; a line break inside one is shown as a space.
    void appendLines(const QStringList& lines);
    qsizetype lineCount() const { return qsizetype(m_starts.size()); }
    QString line(qsizetype index) const;
    QStringList lines() const;
    // The lines joined with '\n', as a plain text editor would give them.
    QString toPlainText() const;
    bool isReadOnly() const { return true; }

    // The selected lines, first to last inclusive; an empty range when nothing is selected.
    qsizetype selectionFirst() const;
    qsizetype selectionLast() const;
    void selectLines(qsizetype anchor, qsizetype current);
    void selectAll();
    void copy() const;
    // True while the last line is on screen: new lines then scroll into view.
    bool isAtEnd() const;
    // While lines keep arriving, the view shows them at most once per interval (40 ms unless
    // set); lines appended in between are stored at once and shown by the next refresh.
    void setRefreshInterval(int milliseconds);
    int refreshInterval() const { return m_refreshInterval; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool viewportEvent(QEvent* event) override;

private:
    void appendOne(const QString& text);
    void scheduleRefresh();
    void refresh();
    void refreshIfPending();
    const char* lineData(qsizetype index, qsizetype& size) const;
    int lineHeight() const;
    int visibleLines() const;
    qsizetype lineAt(int y) const;
    void updateScrollBars();
    void moveCurrent(qsizetype to, bool extend);
    void adoptWindowPalette();

    // Lines live in large chunks; a line never spans two. Growing never moves what is stored,
    // so an append never copies the log.
    static constexpr std::size_t ChunkSize = 1 << 20;
    struct Chunk {
        std::unique_ptr<char[]> data;
        std::size_t capacity = 0;
        std::size_t used = 0;
    };
    std::vector<Chunk> m_chunks;
    // Per line: its chunk in the high 24 bits, its offset in the low 40.
    std::deque<std::uint64_t> m_starts;

    // Lines that the scroll bars and the view already account for; the rest wait for refresh().
    qsizetype m_shownCount = 0;
    int m_refreshInterval = 40;
    QTimer m_refreshTimer;
    QElapsedTimer m_sinceRefresh;

    qsizetype m_longestChars = 0;
    int m_widest = 0;
    qsizetype m_anchor = -1;
    qsizetype m_current = -1;
    bool m_adoptPending = false;
};

} // namespace ferrow
