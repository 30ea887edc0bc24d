/*
 * Each dialog function first checks the process-wide responder. When one is set, it receives a
 * Request describing the box, its return value stands for the user's answer, and no window opens.
 * Otherwise a real modal QMessageBox or QFileDialog runs through exec. Titles come from the
 * application's display name, except for database errors. Those use a fixed title and add the
 * server's SQLSTATE, detail and hint where they are present.
 */
#include "Dialogs.h"

#include "DatabaseError.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>

namespace ferrow {

namespace {

// A function-local static, created on first use, so setResponder can run before any window exists;
// nothing here locks it.
Dialogs::Responder& responder() {
    static Dialogs::Responder r;
    return r;
}

QString applicationTitle() {
    return QApplication::applicationDisplayName();
}

QString databaseErrorText(const DatabaseError& e) {
    QString details;
    if (!e.sqlState().empty())
        details += QStringLiteral("SQLSTATE: %1\n").arg(QString::fromStdString(e.sqlState()));
    if (!e.detail().empty())
        details += QStringLiteral("DETAIL: %1\n").arg(QString::fromStdString(e.detail()));
    if (!e.hint().empty())
        details += QStringLiteral("HINT: %1\n").arg(QString::fromStdString(e.hint()));
    // Drops the last line's trailing newline; with none of the three fields present, the result is
    // empty.
    return details.trimmed();
}

} // namespace

void Dialogs::setResponder(Responder r) {
    responder() = std::move(r);
}

void Dialogs::information(QWidget* parent, const QString& text) {
    if (responder()) {
        // The responder's answer is not used for a plain message.
        responder()({Kind::Information, applicationTitle(), text, {}, {}, {}});
        return;
    }
    QMessageBox box(QMessageBox::NoIcon, applicationTitle(), text, QMessageBox::Ok, parent);
    box.exec();
}

void Dialogs::error(QWidget* parent, const QString& text) {
    if (responder()) {
        responder()({Kind::Error, applicationTitle(), text, {}, {}, {}});
        return;
    }
    QMessageBox box(QMessageBox::Critical, applicationTitle(), text, QMessageBox::Ok, parent);
    box.exec();
}

void Dialogs::databaseError(QWidget* parent, const DatabaseError& e) {
    const QString message = QString::fromStdString(e.what());
    const QString details = databaseErrorText(e);
    // The responder gets message and details as one text separated by a blank line; the real box
    // shows the details as informative text instead.
    const QString full = details.isEmpty() ? message : message + QStringLiteral("\n\n") + details;
    if (responder()) {
        responder()({Kind::DatabaseError, QStringLiteral("Ошибка базы данных"), full, {}, {}, {}});
        return;
    }
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Ошибка базы данных"), message, QMessageBox::Ok,
                    parent);
    if (!details.isEmpty())
        box.setInformativeText(details);
    // Kept above every other window, so an error raised while a dialog closes is not lost behind it.
    box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
    box.exec();
}

bool Dialogs::confirm(QWidget* parent, const QString& text) {
    if (responder())
        return responder()({Kind::Confirmation, applicationTitle(), text, {}, {}, {}}) ==
               QStringLiteral("yes");
    QMessageBox box(QMessageBox::Question, applicationTitle(), text, QMessageBox::Yes | QMessageBox::No,
                    parent);
    // With both the default and the escape button set to No, Enter and Escape both answer No.
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

QString Dialogs::saveFileName(QWidget* parent, const QString& filter, const QString& defaultSuffix) {
    if (responder())
        return responder()({Kind::SaveFile, {}, {}, filter, defaultSuffix, {}});
    QFileDialog dialog(parent);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilter(filter);
    dialog.setDefaultSuffix(defaultSuffix);
    // Replacing an existing file is part of "save as" here; nothing is asked.
    dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
    // A cancelled dialog, or one with no file selected, yields an empty string, the same cancel
    // value the responder uses.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return dialog.selectedFiles().constFirst();
}

QString Dialogs::directory(QWidget* parent, const QString& title, const QString& startDirectory) {
    if (responder())
        return responder()({Kind::Directory, title, {}, {}, {}, startDirectory});
    // Returns an empty string on cancel, matching the responder's convention.
    return QFileDialog::getExistingDirectory(parent, title, startDirectory);
}

} // namespace ferrow
