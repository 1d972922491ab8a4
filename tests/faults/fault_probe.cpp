// SPDX-License-Identifier: MIT
// The window, loaded and clicked in a process of its own, so that a test can run it as another
// user. Arguments: the port map folder and the number of relay pictures to click. Every message
// box is printed as one line "message <text>" (line feeds as \n), then "done".
#include "window_rig.h"

#include <QApplication>
#include <QTextStream>
#include <QtTest>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    if (argc != 3)
        return 2;
    const std::string mapDir = argv[1];
    const int clicks = QByteArray(argv[2]).toInt();

    MessageCatcher messages;
    {
        Form1 form(Form1::Platform{tervalo::PortMap(mapDir, "/nonexistent-tervalo-dev"),
                                   [] { return std::uint8_t(WindowRig::kPort); }});
        form.Form_Load();
        form.show();
        for (int i = 0; i < clicks; ++i)
            QTest::mouseClick(form.Releu.at(i % 8), Qt::LeftButton);
    }
    QTextStream out(stdout);
    for (QString text : messages.texts)
        out << "message " << text.replace(QLatin1Char('\n'), QLatin1String("\\n")) << '\n';
    out << "done\n";
    return 0;
}
