/*
 * Builds the setup tool's main window. It holds instructions, a field for the name passed to the
 * PostgreSQL client after -U, a field for the client's folder with a directory chooser, and an
 * "Применить" button. The button writes the native script through BatchScript with those two texts
 * and starts it through ScriptLauncher; closing the window deletes the script again. The client
 * area has a fixed size, and the window is sized around it plus the menu bar. The menu items get
 * their text later from the actions they are bound to.
 */
#include "Main.h"

#include "BatchScript.h"
#include "Dialogs.h"
#include "ErrorGuard.h"
#include "ScriptLauncher.h"

#include <QAction>
#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

// Resources of a static library are registered by name, outside any namespace.
static void initStyleBookResource() {
    Q_INIT_RESOURCE(StyleBook);
}

namespace ferrow {

TformMain* formMain = nullptr;

namespace {

constexpr int kClientWidth = 680;
constexpr int kClientHeight = 235;

// The path prompt is shown only as placeholder and tooltip; it is never put into the field as
// text.
const QString kPathPrompt = QStringLiteral("C:\\Program Files\\PostgreSQL\\Номер версии\\bin");

// The chooser starts at the root of the file system.
QString systemRoot() {
#ifdef _WIN32
    return QStringLiteral("C:\\");
#else
    return QStringLiteral("/");
#endif
}

// The ellipsis button's face: three dots, drawn so that no picture file has to ship.
QIcon ellipsisIcon() {
    // The 16 by 16 picture starts transparent, so only the three dots show: radius 1.5, at x 3, 8
    // and 13 on the line y 11.
    QPixmap picture(16, 16);
    picture.fill(Qt::transparent);
    QPainter p(&picture);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x40, 0x40, 0x40));
    for (int x : {3, 8, 13})
        p.drawEllipse(QPointF(x, 11), 1.5, 1.5);
    return QIcon(picture);
}

QLabel* plainLabel(const QString& name, const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    return label;
}

QAction* clearButton(const QString& name, QLineEdit* edit) {
    // The button is owned by the line edit and clears it; its icon comes from the current style.
    auto* button = new QAction(edit->style()->standardIcon(QStyle::SP_LineEditClearButton), QString(), edit);
    button->setObjectName(name);
    QObject::connect(button, &QAction::triggered, edit, &QLineEdit::clear);
    edit->addAction(button, QLineEdit::TrailingPosition);
    return button;
}

// A resource that cannot be opened gives an empty style book, which leaves the window in the
// default style instead of failing.
QString loadStyleBook() {
    initStyleBookResource();
    QFile file(QStringLiteral(":/basewright/StyleBook.qss"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

} // namespace

// The hints keep the title, system menu and close button but leave out minimize and maximize, in
// line with the fixed size set below.
TformMain::TformMain(QWidget* parent)
    : QMainWindow(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                              Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
    setObjectName(QStringLiteral("formMain"));
    setWindowTitle(QStringLiteral("Создать таблиц в базе данных"));

    auto* client = new QWidget(this);
    client->setObjectName(QStringLiteral("client"));
    client->setFixedSize(kClientWidth, kClientHeight);
    auto* column = new QVBoxLayout(client);
    column->setContentsMargins(12, 6, 12, 0);
    column->setSpacing(2);
    setCentralWidget(client);

    // The sections are added top to bottom into the client's column. The stretch before the button
    // bar pushes the bar to the bottom edge.
    createInstructions(client);
    createNameEdit(client);
    createPathEdit(client);
    column->addStretch(1);
    createButtonBar(client);
    createMenu();

    // The style book is kept in StyleBook and set on this window, so windows that are not its
    // children, such as the About window, do not get it.
    StyleBook = loadStyleBook();
    setStyleSheet(StyleBook);

    // The client area keeps its size; the menu bar sits above it.
    setFixedSize(kClientWidth, kClientHeight + MainMenu->sizeHint().height());
}

void TformMain::createInstructions(QWidget* client) {
    Layout2 = new QWidget(client);
    Layout2->setObjectName(QStringLiteral("Layout2"));
    // The instruction block has a fixed height of 100, and its inner stretch puts the separator
    // line at the block's bottom.
    Layout2->setFixedHeight(100);
    auto* lines = new QVBoxLayout(Layout2);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(0);

    labDescription = plainLabel(QStringLiteral("labDescription"),
                                QStringLiteral("Выберите путь к базе данных PostgreSQL. "), Layout2);
    Label2 = plainLabel(
        QStringLiteral("Label2"),
        QStringLiteral(
            "Для 32-разрядной версии путь будет \"C:\\Program Files (x86)\\PostgreSQL\\Номер версии\\bin\"."),
        Layout2);
    Label1 = plainLabel(
        QStringLiteral("Label1"),
        QStringLiteral(
            "Для 64-разрядной версии этот путь будет\"C:\\Program Files\\PostgreSQL\\Номер версии\\bin\". "),
        Layout2);
    Label3 = plainLabel(
        QStringLiteral("Label3"),
        QStringLiteral("Как только вы выберете путь к базе данных, нажмите \"Применить\", и программа "
                       "автоматически создаст необходимые таблицы в базе данных."),
        Layout2);
    // Only Label3 wraps; the other three stay single lines.
    Label3->setWordWrap(true);

    Panel = new QFrame(Layout2);
    Panel->setObjectName(QStringLiteral("Panel"));
    Panel->setFrameShape(QFrame::HLine);
    Panel->setFrameShadow(QFrame::Plain);
    Panel->setFixedHeight(1);

    for (QLabel* label : {labDescription, Label2, Label1, Label3})
        lines->addWidget(label);
    lines->addStretch(1);
    lines->addWidget(Panel);
    client->layout()->addWidget(Layout2);
}

void TformMain::createNameEdit(QWidget* client) {
    labNameBase = plainLabel(QStringLiteral("labNameBase"), QStringLiteral("Имя базы данных"), client);
    // The name field starts filled with postgres, which is passed after -U unless the operator
    // changes it.
    edtNameBaseData = new QLineEdit(QStringLiteral("postgres"), client);
    edtNameBaseData->setObjectName(QStringLiteral("edtNameBaseData"));
    edtNameBaseData->setPlaceholderText(QStringLiteral("postgres"));
    ClearEditButtonBase = clearButton(QStringLiteral("ClearEditButtonBase"), edtNameBaseData);
    client->layout()->addWidget(labNameBase);
    client->layout()->addWidget(edtNameBaseData);
}

void TformMain::createPathEdit(QWidget* client) {
    layPath = new QWidget(client);
    layPath->setObjectName(QStringLiteral("layPath"));
    layPath->setFixedHeight(40);
    auto* rows = new QVBoxLayout(layPath);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    labPathInBase =
        plainLabel(QStringLiteral("labPathInBase"), QStringLiteral("Путь к базе данных"), layPath);

    layPathEdit = new QWidget(layPath);
    layPathEdit->setObjectName(QStringLiteral("layPathEdit"));
    auto* editRow = new QVBoxLayout(layPathEdit);
    editRow->setContentsMargins(0, 0, 0, 0);
    edtPathInBase = new QLineEdit(layPathEdit);
    edtPathInBase->setObjectName(QStringLiteral("edtPathInBase"));
    edtPathInBase->setPlaceholderText(kPathPrompt);
    edtPathInBase->setToolTip(kPathPrompt);
    // The first trailing action sits at the far right: the ellipsis, then the clear button.
    sbPathInBaseClic = new QAction(ellipsisIcon(), QStringLiteral("…"), edtPathInBase);
    sbPathInBaseClic->setObjectName(QStringLiteral("sbPathInBaseClic"));
    edtPathInBase->addAction(sbPathInBaseClic, QLineEdit::TrailingPosition);
    ClearEditButton = clearButton(QStringLiteral("ClearEditButton"), edtPathInBase);
    connect(sbPathInBaseClic, &QAction::triggered, this,
            [this] { guarded(this, [this] { sbPathInBaseClicClick(); }); });
    editRow->addWidget(edtPathInBase);

    rows->addWidget(labPathInBase);
    rows->addWidget(layPathEdit);
    client->layout()->addWidget(layPath);
}

void TformMain::createButtonBar(QWidget* client) {
    Layout1 = new QWidget(client);
    Layout1->setObjectName(QStringLiteral("Layout1"));
    Layout1->setFixedHeight(30);
    auto* bar = new QHBoxLayout(Layout1);
    bar->setContentsMargins(0, 0, 0, 4);
    bar->addStretch(1);
    sbPathOk = new QPushButton(QStringLiteral("Применить"), Layout1);
    sbPathOk->setObjectName(QStringLiteral("sbPathOk"));
    sbPathOk->setFixedSize(86, 22);
    sbPathOk->setAutoDefault(false);
    connect(sbPathOk, &QPushButton::clicked, this, [this] { guarded(this, [this] { sbPathOkClick(); }); });
    bar->addWidget(sbPathOk);
    client->layout()->addWidget(Layout1);
}

void TformMain::createMenu() {
    MainMenu = menuBar();
    MainMenu->setObjectName(QStringLiteral("MainMenu"));
    // Menu items take text and shortcut from the actions they are bound to, once those exist.
    miFile = MainMenu->addMenu(QStringLiteral("Файл"));
    miFile->setObjectName(QStringLiteral("miFile"));
    // Both items start with empty text. TdmActionBasewright::bindItem later fills in text and
    // shortcut and connects them.
    miExit = miFile->addAction(QString());
    miExit->setObjectName(QStringLiteral("miExit"));
    miHelp = MainMenu->addMenu(QStringLiteral("Помощь"));
    miHelp->setObjectName(QStringLiteral("miHelp"));
    miAbout = miHelp->addAction(QString());
    miAbout->setObjectName(QStringLiteral("miAbout"));
}

void TformMain::sbPathInBaseClicClick() {
    // The chooser opens at the root of the file system. The chosen path replaces the field's text
    // with native separators, which are backslashes on Windows.
    const QString chosen = Dialogs::directory(this, QStringLiteral("Выберите каталог"), systemRoot());
    edtPathInBase->setText(QDir::toNativeSeparators(chosen));
}

void TformMain::sbPathOkClick() {
    const auto flavour = BatchScript::nativeFlavour();
    // Both fields go to BatchScript as UTF-8, the path as P and the name as N. A failed write
    // throws InOutError before the launcher line, so only a completely written script is started.
    BatchScript::write(flavour, edtPathInBase->text().toStdString(), edtNameBaseData->text().toStdString());
    ScriptLauncher::start(BatchScript::fileName(flavour));
}

void TformMain::FormClose() {
    // Removes any script that Apply left, so closing by the frame's button cleans up like the Exit
    // menu item.
    BatchScript::remove(BatchScript::nativeFlavour());
}

void TformMain::closeEvent(QCloseEvent* event) {
    // The script is removed first; then the base class handles the close.
    guarded(this, [this] { FormClose(); });
    QMainWindow::closeEvent(event);
}

} // namespace ferrow
