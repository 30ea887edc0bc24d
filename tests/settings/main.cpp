#include <gtest/gtest.h>

#include <clocale>

int main(int argc, char** argv) {
    // The system code page is the locale's character set, as in the programs themselves.
    std::setlocale(LC_ALL, "");
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
