// The main window frame: the three forms as built, first run, settings kept between runs, the
// versioned title, the window's file chooser, the data folder and the icons.
#include "gui/about_box.h"
#include "gui/app_resources.h"
#include "gui/common_dialogs.h"
#include "gui/diagnostics.h"
#include "gui/firmware_input_panel.h"
#include "gui/gui_defaults.h"
#include "gui/main_window.h"
#include "gui/modem_fw_flow.h"
#include "gui/progress_dialog.h"
#include "gui/theme.h"
#include "gui/window_fit.h"
#include "main_window_test_support.h"
#include "support/app_paths.h"
#include "support/log_capture.h"
#include "support/logging.h"
#include "support/scripted_responder.h"
#include "support/window_test_main.h"
#include "ui_firmware_input_panel.h"
#include "ui_main_window.h"
#include "ui_progress_dialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenuBar>
#include <QScopeGuard>
#include <QScreen>
#include <QSettings>
#include <QSignalSpy>
#include <QStatusBar>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleOptionButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTranslator>
#include <algorithm>
#include <cmath>
#include <memory>
#include <unistd.h>

namespace {

QStringList tab_titles(QTabWidget* tabs) {
    QStringList titles;
    for (int i = 0; i < tabs->count(); ++i) titles << tabs->tabText(i);
    return titles;
}

// Where a restored window must fit: the screen's free area less a title bar.
QRect fit_area(const QWidget& window) {
    // A widget's size leaves out its frame, so the title bar's height comes off the bottom: a
    // window that fills this area still has room for its bar on the screen.
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    return available.adjusted(0, 0, 0, -window.style()->pixelMetric(QStyle::PM_TitleBarHeight));
}

// Each call opens the store anew, and the temporary writes its changes out when it is destroyed at
// the end of the statement. QSettings can be neither copied nor moved, so it has to be returned as
// it is constructed here, not from a named local.
QSettings settings() { return QSettings(QSettings::NativeFormat, QSettings::UserScope, SETTINGS_ORG, SETTINGS_APP); }

// Marks every text with the translation context it was looked up in.
class ContextTranslator : public QTranslator {
public:
    // The mark shows which context a form used: "Disconnect" looked up in MainWindow becomes
    // "[MainWindow]Disconnect". The disambiguation text and the plural count play no part.
    QString translate(const char* context, const char* source, const char*, int) const override {
        return QStringLiteral("[%1]%2").arg(QLatin1String(context), QString::fromUtf8(source));
    }
    // A QTranslator that has loaded no file counts as empty, and installTranslator() reports
    // failure for an empty one and sends no language change.
    bool isEmpty() const override { return false; }
};

// Runs `action` on the open file dialog once its event loop runs.
void when_file_dialog(std::function<void(QFileDialog&)> action) {
    // Call this before the click that opens the dialog, since that click returns only once the
    // dialog is closed. The timer fires inside the dialog's own event loop; if no file dialog is
    // the active modal widget yet, the function queues itself again. The action is captured by
    // value because this call has returned by then.
    QTimer::singleShot(0, [action] {
        if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) action(*dialog);
        else when_file_dialog(action);
    });
}

}  // namespace

// The tests share the settings store, the data folder and the log capture. init() resets the
// settings, the captured lines and the VERSION file, but not the choice of data folder, so a test
// that changes that choice must put it back.
class TestMainWindow : public QObject {
    Q_OBJECT

    QTemporaryDir _data;  // the data folder the windows of these tests read VERSION from
    // versioned_title counts lines in this capture, so init() empties it to keep one row's
    // messages out of the next.
    LogCapture _log;

    // A failed QVERIFY in here marks the test as failed but returns from this helper only; the
    // caller runs on. The file is closed on return, so a window built afterwards reads the full
    // content.
    void write_version(const QByteArray& content) {
        QFile file(_data.filePath("VERSION"));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    }

private slots:
    void initTestCase() {
        QVERIFY(_data.isValid());
        // Set before the first window is built, because the window title is made from the VERSION
        // file found in this folder.
        override_app_data_dir(_data.path());
    }
    // Runs before each test and before each row of a data-driven one. Closing a window stores its
    // geometry and folder, which would otherwise become the starting state of the next test.
    void init() {
        settings().clear();
        _log.clear();
        write_version("2.0.1\n");
    }
    void cleanupTestCase() {
        settings().clear();
        // An empty path lifts the override, as data_folder also relies on.
        override_app_data_dir({});
    }

    // Sets the form up on a plain QMainWindow, so the values checked are those of the form itself,
    // before the MainWindow class changes any. The title and the list of tabs, for instance,
    // differ from those in first_run_with_empty_settings.
    void main_form_as_built() {
        QMainWindow window;
        Ui::MainWindow ui;
        ui.setupUi(&window);
        QCOMPARE(window.objectName(), QStringLiteral("MainWindow"));
        QCOMPARE(window.windowTitle(), QStringLiteral("Orvinth Manager"));
        QCOMPARE(window.size(), QSize(903, 521));
        QVERIFY(window.isAnimated());
        QVERIFY(!window.documentMode());
        // One menu, Help, with the two aids for reporting a problem and, apart, About.
        const QList<QMenuBar*> bars = window.findChildren<QMenuBar*>();
        QCOMPARE(bars.size(), 1);
        QCOMPARE(bars.first()->actions().size(), 1);
        QCOMPARE(ui.menuHelp->title(), QStringLiteral("&Help"));
        const QList<QAction*> help = ui.menuHelp->actions();
        QCOMPARE(help.size(), 4);
        QCOMPARE(help.mid(0, 2), (QList<QAction*>{ui.actionOpenLogFolder, ui.actionCopyDiagnostics}));
        QVERIFY(help[2]->isSeparator());
        QCOMPARE(help[3], ui.actionAbout);
        QCOMPARE(ui.actionAbout->text(), QStringLiteral("About TrailWren Desktop App"));
        QCOMPARE(ui.actionOpenLogFolder->text(), QStringLiteral("Open log folder"));
        QCOMPARE(ui.actionCopyDiagnostics->text(), QStringLiteral("Copy diagnostics"));
        // Searched for with findChildren, because asking QMainWindow for its statusBar() would
        // create one.
        QVERIFY(window.findChildren<QStatusBar*>().isEmpty());

        QCOMPARE(tab_titles(ui.tabWidgetLeft),
                 (QStringList{"Network Info", "Summary", "Firmware Update", "Modem Update"}));
        QCOMPARE(ui.tabWidgetLeft->currentWidget(), ui.tabFwUpdate);
        QCOMPARE(ui.tabWidgetLeft->elideMode(), Qt::ElideNone);
        QCOMPARE(ui.splitter->orientation(), Qt::Horizontal);
        QCOMPARE(ui.splitter->handleWidth(), 14);
        // With a single child the splitter has no handle to drag, whatever width is set for it.
        QCOMPARE(ui.splitter->count(), 1);

        QCOMPARE(ui.labelStatus->text(), QStringLiteral("Not Connected"));
        QVERIFY(!ui.programNetworkInfoButton->isEnabled());
        QVERIFY(!ui.programModemFirmwareButton->isEnabled());
        QVERIFY(ui.btnProgram->isEnabled());

        // Pairs each button with the flag expected of it. The loop checks them all on one source
        // line, so the message has to name the button that failed.
        const QList<QPair<QPushButton*, bool>> defaults{
            {ui.programNetworkInfoButton, true},     {ui.downloadNetworkInfoButton, true},  {ui.btnProgram, true},
            {ui.btnDownloadBinaries, true},          {ui.programModemFirmwareButton, true}, {ui.btnDisconnect, false},
            {ui.browseNetworkInfoFileButton, false}, {ui.browseModemFirmwareButton, false}};
        for (const auto& [button, is_default] : defaults)
            QVERIFY2(button->isDefault() == is_default, qPrintable(button->objectName()));

        QCOMPARE(ui.lineEditNetworkInfoFile->placeholderText(), QStringLiteral("Select Network Info ..."));
        QCOMPARE(ui.lineEditModemFirmware->placeholderText(),
                 QStringLiteral("Select modem firmware (.zip/.cbor/.bin) ..."));
        QCOMPARE(ui.browseNetworkInfoFileButton->statusTip(), QStringLiteral("Select Network Info (.bin) file"));
        // The comparison is exact: the blank at the end belongs to the expected text.
        QCOMPARE(ui.browseModemFirmwareButton->statusTip(),
                 QStringLiteral("Select modem firmware (.zip, .cbor or .bin) "));
        QVERIFY(ui.modemUpdateNote->wordWrap());
        QVERIFY(ui.modemUpdateNote->text().endsWith("Please contact support if you are unsure if this is required. "));
        QVERIFY(ui.labelModemUpdateDetected->text().isEmpty());
        QVERIFY(ui.labelModemUpdateDetected->wordWrap());

        // The list type is written out so that labels of a derived class could stand beside plain
        // ones; a bare braced list, as in the next loop, needs the same type throughout.
        for (QLabel* value : std::initializer_list<QLabel*>{ui.currentNetworkInfoVer, ui.currentNetworkInfoSHAhash,
                                                            ui.currentModemVer, ui.labelSummaryVerUserFw,
                                                            ui.labelSummaryVerBLEFw, ui.labelSummaryVerModemFw})
            QCOMPARE(value->text(), QStringLiteral("N/A"));
        // testFlags() asks for these two flags and allows others beside them, unlike the exact
        // comparison in panel_form_as_built.
        for (QLabel* value : {ui.labelSummaryVerUserFw, ui.labelSummaryVerBLEFw, ui.labelSummaryVerModemFw})
            QVERIFY(value->textInteractionFlags().testFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard));

        QVERIFY(qobject_cast<FirmwareInputPanel*>(ui.fwInputUserApp));
        QVERIFY(qobject_cast<FirmwareInputPanel*>(ui.fwInputBLE));
        QCOMPARE(ui.fwInputUserApp->parentWidget(), ui.scrollAreaWidgetContents_2);
        QVERIFY(ui.scrollArea->widgetResizable());
        QCOMPARE(ui.scrollArea->frameShape(), QFrame::NoFrame);

        // The connection row keeps its widths whatever the status text says.
        QCOMPARE(ui.comboBoxPorts->minimumWidth(), 360);
        QCOMPARE(ui.comboBoxPorts->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
        // The two widths checked below come to 360 + 95 = 455, more than the 400 asked for here,
        // so the row is tested where space is shortest.
        window.resize(400, 300);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        for (const char* status : {"Not Connected", "Connected", "Busy"}) {
            ui.labelStatus->setText(QString::fromUtf8(status));
            // A new text only queues a layout request. Without this call the width read next could
            // still be the one laid out for the previous text.
            window.centralWidget()->layout()->activate();
            QCOMPARE(ui.labelStatus->width(), 95);
            QVERIFY(ui.comboBoxPorts->width() >= 360);
        }
    }

    // Uses a bare QWidget for the same reason as main_form_as_built: nothing but the form has set
    // these texts and flags.
    void panel_form_as_built() {
        QWidget panel;
        Ui::FirmwareInputPanel ui;
        ui.setupUi(&panel);
        QCOMPARE(panel.windowTitle(), QStringLiteral("Form"));
        QCOMPARE(panel.size(), QSize(370, 297));
        QCOMPARE(ui.verticalLayout->contentsMargins(), QMargins(0, 0, 0, 0));
        QVERIFY(ui.groupBoxTop->isCheckable());
        QVERIFY(!ui.groupBoxTop->isChecked());
        QCOMPARE(ui.groupBoxTop->title(), QStringLiteral("Title"));
        QVERIFY(ui.groupBoxCurrent->isFlat());
        QVERIFY(ui.groupBoxNew->isFlat());
        QCOMPARE(ui.groupBoxCurrent->title(), QStringLiteral("Current Firmware"));
        QCOMPARE(ui.groupBoxNew->title(), QStringLiteral("New Firmware"));
        QCOMPARE(ui.lineEditFwFile->placeholderText(), QStringLiteral("Select New Firmware..."));
        QCOMPARE(ui.btnBrowseFwFile->text(), QStringLiteral("..."));
        QCOMPARE(ui.labelSkip->text(), QStringLiteral("Skip"));
        // Checks the placement in the grid, not only that the label exists: the value belongs in
        // column 1 of its row.
        QCOMPARE(ui.gridLayout->itemAtPosition(1, 1)->widget(), ui.labelCurrentFwSHA);
        QCOMPARE(ui.gridLayout_2->itemAtPosition(0, 1)->widget(), ui.labelNewFwVersion);
        for (QLabel* title : {ui.labelCurrentFwVersionTitle, ui.labelCurrentFwSHATitle, ui.labelNewFwVersionTitle,
                              ui.labelNewFwSHATitle})
            QCOMPARE(title->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
        // Titles have a fixed width and so keep their full text, while the values ignore their
        // size hint. A long hash therefore cannot push the panel wider; it gets whatever room is
        // left.
        for (QLabel* value : {ui.labelCurrentFwVersion, ui.labelCurrentFwSHA, ui.labelNewFwVersion, ui.labelNewFwSHA}) {
            QCOMPARE(value->text(), QStringLiteral("N/A"));
            QCOMPARE(value->sizePolicy().horizontalPolicy(), QSizePolicy::Ignored);
            QCOMPARE(value->textInteractionFlags(),
                     Qt::LinksAccessibleByMouse | Qt::TextSelectableByKeyboard | Qt::TextSelectableByMouse);
        }
    }

    void forms_translate_in_their_own_contexts() {
        ContextTranslator translator;
        // Has to come before the forms are set up, because that is when their texts are looked up.
        QCoreApplication::installTranslator(&translator);
        QMainWindow window;
        Ui::MainWindow main_ui;
        main_ui.setupUi(&window);
        FirmwareInputPanel* panel = main_ui.fwInputUserApp;
        ProgressDialog progress(&window);
        // The texts already set on the widgets stay marked, since nothing looks them up again
        // before the checks.
        QCoreApplication::removeTranslator(&translator);
        QCOMPARE(main_ui.btnDisconnect->text(), QStringLiteral("[MainWindow]Disconnect"));
        QCOMPARE(panel->ui()->labelSkip->text(), QStringLiteral("[FirmwareInputPanel]Skip"));
        // The context here is ProgressWindow, not the class name ProgressDialog; translations
        // filed under the class name would not be found.
        QCOMPARE(progress.labelText(), QStringLiteral("[ProgressWindow]TextLabel"));
    }

    void first_run_with_empty_settings() {
        MainWindow window;
        // The defaults are checked by value first. The expected geometry below is computed from
        // the same constants, so a wrong default would pass there unnoticed.
        QCOMPARE(WIN_SIZE, QSize(1200, 700));
        QCOMPARE(WIN_POS, QPoint(200, 200));
        // The defaults, fitted into the (small) test screen.
        const QRect fitted = fit_into(QRect(WIN_POS, WIN_SIZE), fit_area(window));
        QCOMPARE(window.size(), fitted.size());
        QCOMPARE(window.pos(), fitted.topLeft());
        QCOMPARE(window.last_browsed_path(), QDir::homePath());
        // Unlike the bare form, the finished window has no Summary tab and ends with
        // Configuration.
        QCOMPARE(tab_titles(window_test::widget<QTabWidget>(window, "tabWidgetLeft")),
                 (QStringList{"Network Info", "Firmware Update", "Modem Update", "Configuration"}));
        QCOMPARE(window_test::widget<QTabWidget>(window, "tabWidgetLeft")->currentWidget(),
                 window_test::widget<QWidget>(window, "tabFwUpdate"));
        // The window has not been shown, so isVisible() would be false for every child. isHidden()
        // is true only for a widget that was itself hidden or never meant to show with its parent.
        QVERIFY(!window_test::widget<FirmwareInputPanel>(window, "fwInputBLE")->isHidden());
        QVERIFY(!window_test::widget<QLabel>(window, "labelBLEFirmwareTitle")->isHidden());
        QCOMPARE(window.windowTitle(), QStringLiteral("TrailWren Desktop App 2.0.1"));
    }

    void settings_kept_between_runs() {
        // A path with Cyrillic letters shows that the folder passes through the store and both
        // windows without loss.
        settings().setValue("last_browsed_path", QString::fromUtf8("/srv/fw/Прошивка"));
        {
            MainWindow window;
            window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&window));
            // The geometry must lie inside fit_area(), or the second window would come back fitted
            // instead of as stored. Its edges are at 40 + 720 = 760 across and 70 + 610 = 680
            // down.
            window.resize(720, 610);
            window.move(40, 70);
            QVERIFY(window.close());
        }
        QCOMPARE(settings().value("size").toSize(), QSize(720, 610));
        QCOMPARE(settings().value("position").toPoint(), QPoint(40, 70));
        MainWindow again;
        QCOMPARE(again.size(), QSize(720, 610));
        QCOMPARE(again.pos(), QPoint(40, 70));
        QCOMPARE(again.last_browsed_path(), QString::fromUtf8("/srv/fw/Прошивка"));
    }

    // Geometry stored on a larger screen or at another scale factor: the window comes back whole
    // on the screen it has now, not mostly off it.
    void restored_geometry_is_fitted_into_the_screen_data() {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QPoint>("position");
        // The first two rows hold a size meant to fit as it is, so moving the window is enough;
        // the third must be shrunk as well, although its corner lies at an ordinary place.
        QTest::newRow("off to the right and below") << QSize(700, 500) << QPoint(5000, 4000);
        QTest::newRow("off to the left and above") << QSize(700, 500) << QPoint(-3000, -900);
        QTest::newRow("larger than the screen") << QSize(4000, 3000) << QPoint(100, 100);
    }
    void restored_geometry_is_fitted_into_the_screen() {
        QFETCH(QSize, size);
        QFETCH(QPoint, position);
        settings().setValue("size", size);
        settings().setValue("position", position);
        MainWindow window;
        const QRect area = fit_area(window);
        // contains() wants the whole rectangle inside the area, so a window with only a corner on
        // the screen fails.
        QVERIFY2(area.contains(QRect(window.pos(), window.size())), qPrintable(QStringLiteral("%1,%2 %3x%4")
                                                                                   .arg(window.x())
                                                                                   .arg(window.y())
                                                                                   .arg(window.width())
                                                                                   .arg(window.height())));
        // On an area 800 wide, for example, the 700 wide rows must keep their size, and the 4000
        // wide row is left out of this check.
        if (size.width() <= area.width()) QCOMPARE(window.size(), size);  // only moved, not shrunk
    }

    void versioned_title_data() {
        QTest::addColumn<bool>("present");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("title");
        QTest::newRow("line end") << true << QByteArray("2.0.1\n") << "TrailWren Desktop App 2.0.1";
        QTest::newRow("trailing blanks and CRLF")
            << true << QByteArray("2.0.1 \t\r\n\n") << "TrailWren Desktop App 2.0.1";
        // Only the end of the content is trimmed. The blank after "App" and the one that opens the
        // file both stay, hence two in the title.
        QTest::newRow("leading blanks kept") << true << QByteArray(" 2.1.0-rc1") << "TrailWren Desktop App  2.1.0-rc1";
        // Without the file the title stays the one from the form, as checked in
        // main_form_as_built.
        QTest::newRow("no file") << false << QByteArray() << "Orvinth Manager";
    }
    void versioned_title() {
        QFETCH(bool, present);
        QFETCH(QByteArray, content);
        QFETCH(QString, title);
        // init() has just written a VERSION file for this row too, so the row without one has to
        // delete it, and a failed delete must stop the test.
        if (present) write_version(content);
        else QVERIFY(QFile::remove(_data.filePath("VERSION")));
        MainWindow window;
        QCOMPARE(window.windowTitle(), title);
        // A missing file is reported in exactly one debug line from MainWindow; a file that was
        // read leaves none.
        const QStringList debug_lines = _log.lines().filter(QRegularExpression("^DEBUG:MainWindow:.*VERSION"));
        QCOMPARE(debug_lines.size(), present ? 0 : 1);
    }

    void find_file_chosen_then_cancelled() {
        QTemporaryDir folder;
        const QString chosen = folder.filePath("mfw_nrf91x1_2.0.2.zip");
        // The file must exist for the dialog to accept it, but may be empty. The temporary QFile
        // closes it at the end of the statement.
        QFile(chosen).open(QIODevice::WriteOnly);
        ScriptedResponder boxes;  // the empty package named below is refused with an error box
        settings().setValue("last_browsed_path", folder.path());
        MainWindow window;
        QLineEdit* edit = window_test::widget<QLineEdit>(window, "lineEditModemFirmware");
        QStringList edits;
        // Records each change of the text, so the test can tell one update from several and sees
        // whether cancelling touches the field.
        connect(edit, &QLineEdit::textChanged, this, [&](const QString& text) { edits << text; });

        QString opened_in, title;
        when_file_dialog([&](QFileDialog& dialog) {
            opened_in = dialog.directory().absolutePath();
            title = dialog.windowTitle();
            QCOMPARE(dialog.parentWidget(), &window);
            dialog.selectFile(chosen);
            // accept() is protected in QFileDialog, so it is invoked by name through the
            // meta-object.
            QMetaObject::invokeMethod(&dialog, "accept");
        });
        window_test::widget<QPushButton>(window, "browseModemFirmwareButton")->click();
        QCOMPARE(opened_in, QDir(folder.path()).absolutePath());
        QCOMPARE(title, QStringLiteral("Open Modem Firmware (.zip, .cbor or .bin)"));
        QCOMPARE(edit->text(), chosen);
        QCOMPARE(edits, QStringList{chosen});
        // The folder of the chosen file is remembered, not the file's own path.
        QCOMPARE(window.last_browsed_path(), folder.path());

        // From a filled line edit the dialog opens at that file; cancelling keeps the text and
        // forgets the folder, and the empty folder is what the close stores.
        when_file_dialog([&](QFileDialog& dialog) {
            opened_in = dialog.directory().absolutePath();
            dialog.reject();
        });
        window_test::widget<QPushButton>(window, "browseModemFirmwareButton")->click();
        QCOMPARE(opened_in, QDir(folder.path()).absolutePath());
        QCOMPARE(edit->text(), chosen);
        // Still the single change from the first choice: cancelling did not write the text again.
        QCOMPARE(edits.size(), 1);
        QCOMPARE(window.last_browsed_path(), QString());
        window.show();
        QVERIFY(window.close());
        // The default "absent" would come back if the key were missing, so this proves that an
        // empty value was really stored.
        QCOMPARE(settings().value("last_browsed_path", "absent").toString(), QString());
        MainWindow again;
        // A stored empty folder stays empty; the home folder seen in first_run_with_empty_settings
        // is for a store without the key.
        QCOMPARE(again.last_browsed_path(), QString());
    }

    void data_folder() {
        QTemporaryDir root;
        QVERIFY(QDir(root.path()).mkpath("bin"));
        const QString bin = root.filePath("bin");
        // As long as there is no lib/trailwren-desktop beside bin, the folder of the executables
        // serves as the data folder. Once it has been created below, the same call finds it.
        QCOMPARE(find_app_data_dir(bin), QDir(bin).absolutePath());  // a build tree
        QVERIFY(QDir(root.path()).mkpath("lib/trailwren-desktop"));
        // canonicalPath() resolves links and ".." steps and gives an empty string for a missing
        // folder, so the comparison holds only after mkpath() has made it.
        QCOMPARE(find_app_data_dir(bin), QDir(root.filePath("lib/trailwren-desktop")).canonicalPath());

        QCOMPARE(MainWindow::resource_path("VERSION"), _data.filePath("VERSION"));
        // The test folder holds no tools, so the path is put together without asking whether the
        // file exists.
        QCOMPARE(resource_path("tools/network_info"), _data.filePath("tools/network_info"));
        override_app_data_dir({});
        // This test runs from the build tree, where VERSION is copied beside the executables.
        QCOMPARE(app_data_dir(), QCoreApplication::applicationDirPath());
        QVERIFY(QFile::exists(resource_path("VERSION")));
        // init() does not set the folder again, and later tests expect the VERSION file kept in
        // _data.
        override_app_data_dir(_data.path());
    }

    // In the dark palette a field and an unticked check box stand apart from the window: the
    // face is clearly lighter than the window, and the edge clearly darker than the face.
    void dark_fields_and_check_boxes_have_visible_edges() {
        // setStyle() does not take ownership. The style is declared before the widgets that use it
        // and so is destroyed after them.
        std::unique_ptr<QStyle> fusion(QStyleFactory::create("Fusion"));
        const QPalette dark = dark_palette();
        const int window_lightness = dark.color(QPalette::Window).lightness();
        constexpr int VISIBLE = 20;  // lightness steps of 255
        // The lightest and darkest pixels along a stretch of a row of the widget's image.
        const auto lightness_along = [](QWidget& widget, int y, int from_x, int to_x) {
            // grab() draws the widget into an image without showing it on the screen.
            const QImage image = widget.grab().toImage();
            // Each starts at the opposite end of the scale, so the first pixel replaces both.
            int lightest = 0, darkest = 255;
            for (int x = from_x; x <= to_x; ++x) {
                lightest = std::max(lightest, image.pixelColor(x, y).lightness());
                darkest = std::min(darkest, image.pixelColor(x, y).lightness());
            }
            // The checks below all take the second value. The darkest pixel of a face is its worst
            // case against the window, and the darkest one near the border is the edge line
            // itself.
            return std::pair{lightest, darkest};
        };
        QWidget holder;
        // The children have no palette of their own and inherit this one.
        holder.setPalette(dark);
        QLineEdit field(&holder);
        field.setStyle(fusion.get());
        field.resize(160, 26);
        QCheckBox box(&holder);
        box.setStyle(fusion.get());
        box.resize(24, 24);
        // A tick would cover the centre of the box, where its face is measured.
        QVERIFY(!box.isChecked());

        // The field is empty and 160 wide, so columns 60 to 100 of its middle row show nothing but
        // the face; columns 0 to 2 take in the left border.
        const int field_face = lightness_along(field, field.height() / 2, 60, 100).second;
        const int field_edge = lightness_along(field, field.height() / 2, 0, 2).second;
        // With a window lightness of 50, say, the face must reach at least 70, and with a face of
        // 70 the edge may be at most 50.
        QVERIFY2(field_face - window_lightness >= VISIBLE, qPrintable(QString::number(field_face)));
        QVERIFY2(field_face - field_edge >= VISIBLE, qPrintable(QString::number(field_edge)));

        QStyleOptionButton option;
        option.initFrom(&box);
        // Where the square sits inside the 24 by 24 widget is up to the style, so the style is
        // asked for it.
        const QRect indicator = fusion->subElementRect(QStyle::SE_CheckBoxIndicator, &option, &box);
        const int y = indicator.center().y();
        // Takes three pixels about the centre for the face, and below the two leftmost columns of
        // the square for its edge.
        const int box_face = lightness_along(box, y, indicator.center().x() - 1, indicator.center().x() + 1).second;
        const int box_edge = lightness_along(box, y, indicator.left(), indicator.left() + 1).second;
        QVERIFY2(box_face - window_lightness >= VISIBLE, qPrintable(QString::number(box_face)));
        QVERIFY2(box_face - box_edge >= VISIBLE, qPrintable(QString::number(box_edge)));
    }

    // The configuration editors' range hints ("0 to 65535") are placeholder text: it must read as
    // text does (4.5:1 against the field), in the light palette and the dark one.
    void placeholder_text_is_readable_on_fields() {
        // Relative luminance as WCAG defines it: each sRGB channel is made linear, then weighted,
        // so black gives 0 and white gives 1.
        const auto luminance = [](const QColor& color) {
            const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
            return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) + 0.0722 * channel(color.blueF());
        };
        for (const QPalette& palette : {light_palette(), dark_palette()}) {
            const QColor field = palette.color(QPalette::Base);
            QColor hint = palette.color(QPalette::PlaceholderText);
            // Drawn over the field: a translucent colour reads as its blend with it.
            const double a = hint.alphaF();
            // Black at an alpha of 0.5 over white, for example, becomes 0.5 in each channel.
            // Measuring the hint without the blend would overstate its contrast.
            hint = QColor::fromRgbF(float(hint.redF() * a + field.redF() * (1 - a)),
                                    float(hint.greenF() * a + field.greenF() * (1 - a)),
                                    float(hint.blueF() * a + field.blueF() * (1 - a)));
            const double one = luminance(hint), other = luminance(field);
            // Putting the lighter colour on top makes the ratio at least 1 in both palettes,
            // whichever of the two is lighter. Black on white gives 1.05 / 0.05 = 21.
            const double contrast = (std::max(one, other) + 0.05) / (std::min(one, other) + 0.05);
            QVERIFY2(
                contrast >= 4.5,
                qPrintable(QStringLiteral("%1 on %2: %3:1").arg(hint.name(), field.name()).arg(contrast, 0, 'f', 2)));
        }
    }

    // "Copy diagnostics" puts the program's and the tracker's facts and the last log lines on
    // the clipboard and says so; "Open log folder" opens the folder the log is written to, and
    // without a file manager shows its path to copy.
    void help_menu_copies_diagnostics_and_opens_the_log_folder() {
        QTemporaryDir logs;
        QCOMPARE(tw::logging::open_rotating_log(logs.path()), QString());
        // A failed check returns from the test at once, and the guard closes the log on that path
        // too. Being declared after logs, it also runs before the temporary folder is deleted.
        auto close_log = qScopeGuard([] { tw::logging::close_log_file(); });
        MainWindow window;
        // No tracker is connected, so the versions are handed to the window directly. Those not
        // given, BLE and network info, must come out as N/A.
        window_test::report_device_firmware(window, UpdateableFw::UserFw, FwInfo{"1.3.0", "ab12"});
        window.modem_fw_flow().set_modem_fw_version("mfw_nrf91x1_2.0.2");
        // Logged before the action is triggered, because the copied text must contain this line
        // among the last of the log.
        tw::Logger("MainWindow").info("Device connected");
        window_test::widget<QAction>(window, "actionCopyDiagnostics")->trigger();
        const QString text = QGuiApplication::clipboard()->text();
        // Each text is looked for with a line end after it, so a longer value, such as 1.3.01 for
        // 1.3.0, does not count as a match.
        for (const QString& expected :
             {QStringLiteral("Program version: 2.0.1"), QStringLiteral("Tracker: none"),
              QStringLiteral("Serial number: none"), QStringLiteral("Port: none"),
              QStringLiteral("Device firmware version: 1.3.0"), QStringLiteral("Device firmware hash: ab12"),
              QStringLiteral("BLE firmware version: N/A"), QStringLiteral("Modem firmware version: mfw_nrf91x1_2.0.2"),
              QStringLiteral("Network info version: N/A"),
              QStringLiteral("Log file: ") + logs.filePath("trailwren-desktop.log"),
              QStringLiteral("INFO:MainWindow:Device connected")})
            QVERIFY2(text.contains(expected + '\n'), qPrintable(expected + " in:\n" + text));
        QCOMPARE(window.statusBar()->currentMessage(), QStringLiteral("Diagnostics copied to the clipboard"));

        auto* actions = window.findChild<DiagnosticsActions*>();
        QVERIFY(actions);
        QList<QUrl> opened;
        bool file_manager = true;
        // Stands in for the desktop's file manager and keeps the addresses it is given. Its answer
        // is read from file_manager by reference, so the test can switch from success to failure
        // without setting it again.
        actions->set_url_opener([&](const QUrl& url) {
            opened << url;
            return file_manager;
        });
        ScriptedResponder boxes;
        window_test::widget<QAction>(window, "actionOpenLogFolder")->trigger();
        const QString folder = QDir(logs.path()).absolutePath();
        QCOMPARE(opened, QList<QUrl>{QUrl::fromLocalFile(folder)});
        // When the folder opens, no message box may appear.
        QVERIFY(boxes.boxes.isEmpty());

        file_manager = false;
        // The answer is queued first, because the box is opened and answered while trigger() is
        // still running.
        boxes.push_answer("Copy");
        window_test::widget<QAction>(window, "actionOpenLogFolder")->trigger();
        QCOMPARE(boxes.boxes.size(), 1);
        QCOMPARE(boxes.boxes[0].title, QStringLiteral("Open log folder"));
        QCOMPARE(boxes.boxes[0].text, "The file manager could not be opened. The log folder is:\n\n" + folder);
        QVERIFY2(boxes.boxes[0].buttons.contains("Copy"), qPrintable(boxes.boxes[0].buttons.join(", ")));
        // The clipboard held the diagnostics until now, so this shows that Copy replaced them with
        // the bare path.
        QCOMPARE(QGuiApplication::clipboard()->text(), folder);
    }

    // About: the version, the Qt version, the licence and the log folder, which Copy copies.
    void about_box_names_version_qt_licence_and_log_folder() {
        QTemporaryDir logs;
        QCOMPARE(tw::logging::open_rotating_log(logs.path()), QString());
        auto close_log = qScopeGuard([] { tw::logging::close_log_file(); });
        MainWindow window;
        const QList<QAction*> help =
            window_test::widget<QMenu>(window, "menuHelp")->actions();  // About last, after a separator
        QCOMPARE(help.last(), window_test::widget<QAction>(window, "actionAbout"));
        QVERIFY(help.value(help.size() - 2)->isSeparator());
        // Emptied so that the clipboard check further down sees only what the Copy button put
        // there.
        QGuiApplication::clipboard()->clear();
        ScriptedResponder boxes;
        boxes.push_answer("Copy");
        window_test::widget<QAction>(window, "actionAbout")->trigger();
        QCOMPARE(boxes.boxes.size(), 1);
        // Refers into the responder's list, so it must not be used after a further box has been
        // added.
        const ScriptedResponder::Box& about = boxes.boxes[0];
        QCOMPARE(about.title, QStringLiteral("About TrailWren Desktop App"));
        const QString folder = QDir(logs.path()).absolutePath();
        // The version that Qt runs with and the one it was built with can differ; only the first
        // is compared by value.
        for (const QString& expected : {QStringLiteral("TrailWren Desktop App 2.0.1\n"),
                                        "Qt " + QString::fromLatin1(qVersion()) + " (built with Qt ",
                                        QStringLiteral("All rights reserved"), "Log folder:\n\n" + folder})
            QVERIFY2(about.text.contains(expected), qPrintable(expected + " in:\n" + about.text));
        QCOMPARE(QGuiApplication::clipboard()->text(), folder);

        write_version("");  // unreadable or empty: said so, not left blank
        // Calls about_text() directly, so no second window or box is needed; only its first line
        // matters here, and the Qt version is just an input. The next init() writes a usable
        // VERSION file again.
        QCOMPARE(
            about_text({.version = shipped_version(), .qt_version = "6.4.2", .log_folder = folder}).section('\n', 0, 0),
            QStringLiteral("TrailWren Desktop App (version unknown)"));
    }

    void connect_failure_names_permission_denied() {
        // With two arguments the reason is given as text. Only "Permission denied" earns the hint;
        // another reason, like the busy port below, is kept in the details alone.
        const BoxCause denied = connect_failure_cause("/dev/ttyUSB0", "Permission denied");
        QCOMPARE(denied.informative, "Permission denied on /dev/ttyUSB0. " + README_NO_ROOT_HINT);
        QCOMPARE(denied.details, "Permission denied");
        const BoxCause busy = connect_failure_cause("/dev/ttyUSB0", "Device or resource busy");
        QCOMPARE(busy.informative, QString());
        QCOMPARE(busy.details, "Device or resource busy");
        // With the path alone the function has to find the cause itself, and a port that does not
        // exist yields none.
        QVERIFY(connect_failure_cause("/dev/no-such-port").empty());
        if (getuid() != 0) {  // root may open anything
            QTemporaryDir dir;
            const QString node = dir.filePath("ttyUSB9");
            QFile file(node);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.close();
            // Takes all permissions from the file, so an ordinary user can no longer open it. The
            // temporary folder can still be cleared, since deleting a file depends on the rights
            // of its folder.
            QVERIFY(file.setPermissions({}));
            QVERIFY(connect_failure_cause(node).informative.startsWith("Permission denied on " + node));
        }
    }

    void automatic_theme() {
        AutoTheme* theme = AutoTheme::install(*qApp);
        // A second install returns the same object instead of adding another that would react to
        // the same theme changes.
        QCOMPARE(AutoTheme::install(*qApp), theme);
        QCOMPARE(QApplication::style()->name(), QStringLiteral("fusion"));
        const ColorScheme scheme = current_color_scheme();
        const int lightness = QApplication::palette().color(QPalette::Window).lightness();
        // Lightness runs from 0 to 255, so 128 splits it in half. A scheme that is neither dark
        // nor light is not checked.
        if (scheme == ColorScheme::Dark) QVERIFY(lightness < 128);
        if (scheme == ColorScheme::Light) QVERIFY(lightness >= 128);
#if QT_VERSION < QT_VERSION_CHECK(6, 5, 0)
        // Qt 6.4: a theme change makes it read the platform palette again (light offscreen),
        // whatever palette the application had.
        QCOMPARE(scheme, ColorScheme::Light);
        // The black window colour makes sure that the last check passes only if the theme really
        // replaced the palette.
        QPalette dark;
        dark.setColor(QPalette::Window, Qt::black);
        QApplication::setPalette(dark);
        // Created after setPalette(), so it counts only what the event below sets off.
        QSignalSpy changed(theme, &AutoTheme::color_scheme_changed);
        QEvent theme_change(QEvent::ThemeChange);
        // sendEvent() delivers the event before it returns, so the signal can be counted on the
        // next line.
        QCoreApplication::sendEvent(qApp, &theme_change);
        QCOMPARE(changed.size(), 1);
        QCOMPARE(changed[0][0].value<ColorScheme>(), ColorScheme::Light);
        QVERIFY(QApplication::palette().color(QPalette::Window).lightness() >= 128);
#endif
    }

    void icon_resources_load() {
        const QIcon icon = app_icon();
        // The comparison covers the order as well as the sizes, so the icon must list them from
        // smallest to largest.
        QCOMPARE(icon.availableSizes(), (QList<QSize>{{16, 16}, {24, 24}, {32, 32}, {48, 48}, {256, 256}}));
        for (int size : {16, 24, 32, 48, 256}) {
            // Loads each picture by the size in its name, which catches two files that were
            // swapped.
            const QImage image(QStringLiteral(":/res/Quorvel%1.png").arg(size));
            QCOMPARE(image.size(), QSize(size, size));
        }
        QFile icns(":/res/Quorvel.icns");
        QVERIFY(icns.open(QIODevice::ReadOnly));
        // Reads only the four-byte signature at the start of the file, which needs no image plugin
        // for this format.
        QCOMPARE(icns.read(4), QByteArray("icns"));
    }
};

// run_window_test() points the settings at a temporary folder before the application exists. That
// matters here, because init() clears the whole store before each test and would otherwise wipe
// the user's own settings.
int main(int argc, char** argv) { return run_window_test<TestMainWindow>(argc, argv); }

#include "test_app_main_window.moc"
