#include "LogView.h"

#include "StyleBook.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>

#include <algorithm>
#include <climits>
#include <cstring>

namespace ferrow {

namespace {

constexpr int Margin = 4;
constexpr int OffsetBits = 40;
constexpr std::uint64_t OffsetMask = (std::uint64_t(1) << OffsetBits) - 1;

} // namespace

TLogView::TLogView(QWidget* parent) : QAbstractScrollArea(parent) {
    setFocusPolicy(Qt::StrongFocus);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(true);
    viewport()->setCursor(Qt::ArrowCursor);
    horizontalScrollBar()->setSingleStep(20);
    m_refreshTimer.setSingleShot(true);
    connect(&m_refreshTimer, &QTimer::timeout, this, &TLogView::refresh);
    updateScrollBars();
}

TLogView::~TLogView() = default;

void TLogView::appendLines(const QStringList& lines) {
    if (lines.isEmpty())
        return;
    for (const QString& text : lines)
        appendOne(text);
    scheduleRefresh();
}

void TLogView::setRefreshInterval(int milliseconds) {
    m_refreshInterval = std::max(0, milliseconds);
    if (m_refreshTimer.isActive())
        m_refreshTimer.start(m_refreshInterval);
}

// At the intake's full rate lines arrive in every turn of the event loop, and showing each batch
// would repaint the view and both scroll bars every turn, which kept the UI thread busy painting
// lines nobody can read at that speed. So the first lines after a quiet spell are shown at once
// and the rest at most once per interval; the work per turn is then the appending alone.
void TLogView::scheduleRefresh() {
    if (m_refreshTimer.isActive())
        return;
    const qint64 since = m_sinceRefresh.isValid() ? m_sinceRefresh.elapsed() : m_refreshInterval;
    if (since >= m_refreshInterval)
        refresh();
    else
        m_refreshTimer.start(int(m_refreshInterval - since));
}

void TLogView::refresh() {
    m_refreshTimer.stop();
    m_sinceRefresh.start();
    if (m_shownCount == lineCount())
        return;
    // Whether the view follows the end is decided by the range the operator last saw.
    const bool follow = isAtEnd();
    const qsizetype before = m_shownCount;
    m_shownCount = lineCount();
    updateScrollBars();
    QScrollBar* vertical = verticalScrollBar();
    if (follow)
        vertical->setValue(vertical->maximum()); // scrolling repaints the view by itself
    // New lines on screen without scrolling (a log shorter than the view) need a repaint too;
    // lines below the view only change the scroll bar.
    if (before <= vertical->value() + visibleLines())
        viewport()->update();
}

// Keys and the mouse act on every stored line, not on the range of the last refresh.
void TLogView::refreshIfPending() {
    if (m_refreshTimer.isActive())
        refresh();
}

void TLogView::appendOne(const QString& text) {
    QByteArray bytes = text.toUtf8();
    // One stored line is one line on screen and in a saved file.
    for (char& c : bytes)
        if (c == '\n' || c == '\r')
            c = ' ';
    const auto size = std::size_t(bytes.size());
    if (m_chunks.empty() || m_chunks.back().capacity - m_chunks.back().used < size) {
        Chunk chunk;
        chunk.capacity = std::max(ChunkSize, size);
        chunk.data = std::make_unique_for_overwrite<char[]>(chunk.capacity);
        m_chunks.push_back(std::move(chunk));
    }
    Chunk& chunk = m_chunks.back();
    if (size > 0)
        std::memcpy(chunk.data.get() + chunk.used, bytes.constData(), size);
    m_starts.push_back((std::uint64_t(m_chunks.size() - 1) << OffsetBits) | chunk.used);
    chunk.used += size;
    // Measuring every line would cost the UI thread on a flood; the longest in characters is
    // the one that decides the width nearly always, and painting widens the range for the rest.
    if (text.size() > m_longestChars) {
        m_longestChars = text.size();
        m_widest = std::max(m_widest, fontMetrics().horizontalAdvance(QString::fromUtf8(bytes)));
    }
}

const char* TLogView::lineData(qsizetype index, qsizetype& size) const {
    const std::uint64_t start = m_starts[std::size_t(index)];
    const std::size_t chunk = std::size_t(start >> OffsetBits);
    const std::size_t offset = std::size_t(start & OffsetMask);
    std::size_t end = m_chunks[chunk].used;
    if (index + 1 < lineCount()) {
        const std::uint64_t next = m_starts[std::size_t(index + 1)];
        if (std::size_t(next >> OffsetBits) == chunk)
            end = std::size_t(next & OffsetMask);
    }
    size = qsizetype(end - offset);
    return m_chunks[chunk].data.get() + offset;
}

QString TLogView::line(qsizetype index) const {
    if (index < 0 || index >= lineCount())
        return {};
    qsizetype size = 0;
    const char* data = lineData(index, size);
    return QString::fromUtf8(data, size);
}

QStringList TLogView::lines() const {
    QStringList result;
    result.reserve(lineCount());
    for (qsizetype i = 0; i < lineCount(); ++i)
        result.append(line(i));
    return result;
}

QString TLogView::toPlainText() const {
    return lines().join(QLatin1Char('\n'));
}

qsizetype TLogView::selectionFirst() const {
    return m_anchor < 0 ? 0 : std::min(m_anchor, m_current);
}

qsizetype TLogView::selectionLast() const {
    return m_anchor < 0 ? -1 : std::max(m_anchor, m_current);
}

void TLogView::selectLines(qsizetype anchor, qsizetype current) {
    if (lineCount() == 0 || anchor < 0 || current < 0) {
        m_anchor = m_current = -1;
    } else {
        m_anchor = std::min(anchor, lineCount() - 1);
        m_current = std::min(current, lineCount() - 1);
    }
    viewport()->update();
}

void TLogView::selectAll() {
    selectLines(0, lineCount() - 1);
}

void TLogView::copy() const {
    if (m_anchor < 0)
        return;
    QStringList selected;
    for (qsizetype i = selectionFirst(); i <= selectionLast(); ++i)
        selected.append(line(i));
    QGuiApplication::clipboard()->setText(selected.join(QLatin1Char('\n')));
}

bool TLogView::isAtEnd() const {
    return verticalScrollBar()->value() >= verticalScrollBar()->maximum();
}

int TLogView::lineHeight() const {
    return std::max(1, fontMetrics().lineSpacing());
}

int TLogView::visibleLines() const {
    return std::max(1, (viewport()->height() - Margin) / lineHeight());
}

qsizetype TLogView::lineAt(int y) const {
    return verticalScrollBar()->value() + qsizetype(std::max(0, y - Margin) / lineHeight());
}

void TLogView::updateScrollBars() {
    const int page = visibleLines();
    QScrollBar* vertical = verticalScrollBar();
    vertical->setPageStep(page);
    vertical->setSingleStep(1);
    vertical->setRange(0, int(std::clamp<qsizetype>(m_shownCount - page, 0, INT_MAX)));
    QScrollBar* horizontal = horizontalScrollBar();
    horizontal->setPageStep(viewport()->width());
    horizontal->setRange(0, std::max(0, m_widest + 2 * Margin - viewport()->width()));
}

void TLogView::paintEvent(QPaintEvent*) {
    QPainter painter(viewport());
    painter.setFont(font());
    const QPalette& colours = palette();
    const int height = lineHeight();
    const int ascent = fontMetrics().ascent();
    const int x = Margin - horizontalScrollBar()->value();
    const qsizetype first = verticalScrollBar()->value();
    const qsizetype last = std::min(m_shownCount, first + visibleLines() + 1);
    const qsizetype selFirst = selectionFirst(), selLast = selectionLast();
    int widest = m_widest;
    for (qsizetype i = first; i < last; ++i) {
        const int top = Margin + int(i - first) * height;
        const QString text = line(i);
        const bool selected = i >= selFirst && i <= selLast;
        if (selected) {
            painter.fillRect(QRect(0, top, viewport()->width(), height), colours.brush(QPalette::Highlight));
            painter.setPen(colours.color(QPalette::HighlightedText));
        } else {
            painter.setPen(colours.color(QPalette::Text));
        }
        painter.drawText(x, top + ascent, text);
        widest = std::max(widest, fontMetrics().horizontalAdvance(text));
    }
    if (widest > m_widest) {
        m_widest = widest;
        updateScrollBars();
    }
}

void TLogView::resizeEvent(QResizeEvent* event) {
    const bool follow = isAtEnd();
    QAbstractScrollArea::resizeEvent(event);
    // A resize repaints everything anyway, so it shows what is pending too.
    m_refreshTimer.stop();
    m_shownCount = lineCount();
    updateScrollBars();
    if (follow)
        verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

void TLogView::changeEvent(QEvent* event) {
    QAbstractScrollArea::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        // Widths measured in the old font are stale; painting measures again.
        m_widest = 0;
        m_longestChars = 0;
        updateScrollBars();
    }
    if (event->type() == QEvent::StyleChange && !m_adoptPending) {
        m_adoptPending = true;
        QMetaObject::invokeMethod(this, &TLogView::adoptWindowPalette, Qt::QueuedConnection);
    }
}

void TLogView::adoptWindowPalette() {
    m_adoptPending = false;
    // A widget under a style sheet takes no palette from its parent, only from the sheet's rules,
    // and no rule of the window's sheet names this view: the log, its scroll bars and their frames
    // would keep the application's colours in the dark theme. The window's own palette is no
    // help either, its sheet has rewritten roles of it; the book the window wears has them all.
    // The themes set the sheet and the book together, so by this queued call both are in place.
    const QString name = window()->property("styleBook").toString();
    const auto* book = name.isEmpty() ? nullptr : window()->findChild<StyleBook*>(name);
    if (!book)
        return;
    setPalette(book->palette());
    for (QWidget* widget : findChildren<QWidget*>())
        widget->setPalette(book->palette());
}

bool TLogView::viewportEvent(QEvent* event) {
    // The log shows no hints.
    if (event->type() == QEvent::ToolTip || event->type() == QEvent::WhatsThis)
        return true;
    return QAbstractScrollArea::viewportEvent(event);
}

void TLogView::moveCurrent(qsizetype to, bool extend) {
    if (lineCount() == 0)
        return;
    to = std::clamp<qsizetype>(to, 0, lineCount() - 1);
    if (extend && m_anchor >= 0)
        m_current = to;
    else
        m_anchor = m_current = to;
    QScrollBar* vertical = verticalScrollBar();
    if (to < vertical->value())
        vertical->setValue(int(to));
    else if (to >= vertical->value() + visibleLines())
        vertical->setValue(int(to - visibleLines() + 1));
    viewport()->update();
}

void TLogView::keyPressEvent(QKeyEvent* event) {
    refreshIfPending();
    if (event->matches(QKeySequence::Copy)) {
        copy();
        return;
    }
    if (event->matches(QKeySequence::SelectAll)) {
        selectAll();
        return;
    }
    const bool extend = event->modifiers() & Qt::ShiftModifier;
    // With a line picked, the keys move it (and Shift stretches the selection); without one they
    // only scroll.
    const bool moving = m_current >= 0 || extend;
    const qsizetype from = m_current >= 0 ? m_current : verticalScrollBar()->value();
    const qsizetype page = visibleLines();
    QScrollBar* vertical = verticalScrollBar();
    switch (event->key()) {
    case Qt::Key_Up:
        moving ? moveCurrent(from - 1, extend) : vertical->triggerAction(QAbstractSlider::SliderSingleStepSub);
        return;
    case Qt::Key_Down:
        moving ? moveCurrent(from + 1, extend) : vertical->triggerAction(QAbstractSlider::SliderSingleStepAdd);
        return;
    case Qt::Key_PageUp:
        moving ? moveCurrent(from - page, extend) : vertical->triggerAction(QAbstractSlider::SliderPageStepSub);
        return;
    case Qt::Key_PageDown:
        moving ? moveCurrent(from + page, extend) : vertical->triggerAction(QAbstractSlider::SliderPageStepAdd);
        return;
    case Qt::Key_Home:
        moving ? moveCurrent(0, extend) : vertical->triggerAction(QAbstractSlider::SliderToMinimum);
        return;
    case Qt::Key_End:
        moving ? moveCurrent(lineCount() - 1, extend) : vertical->triggerAction(QAbstractSlider::SliderToMaximum);
        return;
    case Qt::Key_Escape:
        if (m_anchor >= 0) {
            selectLines(-1, -1);
            return;
        }
        break;
    default:
        break;
    }
    QAbstractScrollArea::keyPressEvent(event);
}

void TLogView::mousePressEvent(QMouseEvent* event) {
    refreshIfPending();
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mousePressEvent(event);
        return;
    }
    const qsizetype at = lineAt(int(event->position().y()));
    if (at >= lineCount()) {
        selectLines(-1, -1);
        return;
    }
    moveCurrent(at, event->modifiers() & Qt::ShiftModifier);
}

void TLogView::mouseMoveEvent(QMouseEvent* event) {
    refreshIfPending();
    if (!(event->buttons() & Qt::LeftButton) || m_anchor < 0) {
        QAbstractScrollArea::mouseMoveEvent(event);
        return;
    }
    const int y = int(event->position().y());
    // Dragging past an edge scrolls a line at a time.
    const qsizetype at = y < 0 ? verticalScrollBar()->value() - 1
                         : y >= viewport()->height() ? verticalScrollBar()->value() + visibleLines()
                                                     : lineAt(y);
    moveCurrent(at, true);
}

void TLogView::mouseReleaseEvent(QMouseEvent* event) {
    // The press picked the lines; the release ends the drag and needs nothing more.
    if (event->button() != Qt::LeftButton)
        QAbstractScrollArea::mouseReleaseEvent(event);
}

} // namespace ferrow
