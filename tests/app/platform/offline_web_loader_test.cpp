/*
 * Tests OfflineWebLoader, which serves files out of a zip archive returned by a reader function it
 * is given. Each test builds its own archive in memory with makeZip and passes a lambda that
 * returns it. Covered: a marker meta tag added to the root index page, content types chosen by
 * extension, paths that must resolve to nothing, a root page that is not UTF-8, and calling the
 * reader once even when that read fails. The last test runs the build's own loadOfflineWeb when no
 * archive is shipped.
 */
#include <QBuffer>
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>
#include <quazip/quazip.h>
#include <quazip/quazipfile.h>

#include "core/errors.h"
#include "platform/offline_web_loader.h"
#include "await_task.h"

using namespace zorim;
using namespace zorim::app;

namespace {

// A small archive of the test's own: (entry name, bytes); names ending in "/" are directories.
QByteArray makeZip(const std::vector<std::pair<QString, QByteArray>> &entries) {
    // The archive is written into out through a QBuffer. close() writes the zip's central
    // directory, so it must run before the bytes are returned.
    QByteArray out;
    QBuffer buffer(&out);
    QuaZip zip(&buffer);
    EXPECT_TRUE(zip.open(QuaZip::mdCreate));
    for (const auto &[name, bytes] : entries) {
        QuaZipFile file(&zip);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly, QuaZipNewInfo(name)));
        file.write(bytes);
        file.close();
    }
    zip.close();
    return out;
}

// The body contains a second <head>, which lets tests confirm the marker follows only the first
// one.
const QByteArray kIndex = "<html><head><title>x</title></head><body><head></body></html>";
const QByteArray kMarker = R"(<meta name="zorim-local-host" content="true">)";

// The archive holds a directory entry, a nested index.html, case and extension variants of photo,
// a file with no extension, and a name containing %20, to probe the lookup and content-type rules.
OfflineWebLoader fixtureLoader() {
    const QByteArray archive = makeZip({
        {"index.html", kIndex},
        {"app/", {}},
        {"app/main.js", "console.log(1)"},
        {"app/index.html", "<html><head></head></html>"},
        {"app/data.json", "{}"},
        {"app/module.wasm", "\0asm"},
        {"img/logo.png", "png"},
        {"img/photo.jpg", "jpg"},
        {"img/photo.JPG", "JPG"},
        {"img/photo.jpeg", "jpeg"},
        {"img/icon.svg", "<svg/>"},
        {"fonts/a.woff2", "font"},
        {"style.css", "body{}"},
        {"LICENSE", "text"},
        {"a%20b.txt", "percent"},
    });
    return OfflineWebLoader([archive]() -> std::optional<QByteArray> { return archive; });
}

std::optional<LanContent> load(OfflineWebLoader &loader, const QString &uri) {
    return test::awaitTask(loader.load(uri));
}

} // namespace

// The root, the explicit index path and the root with a query all serve the same page. The marker
// is inserted right after the first literal <head>.
TEST(OfflineWebLoaderTest, IndexPageGetsTheMarkerOnce) {
    auto loader = fixtureLoader();
    for (const char *uri : {"/", "/index.html", "/?lang=de"}) {
        const auto page = load(loader, uri);
        ASSERT_TRUE(page) << uri;
        EXPECT_EQ(page->contentType, "text/html; charset=utf-8");
        EXPECT_EQ(page->bytes, "<html><head>" + kMarker + "<title>x</title></head><body><head></body></html>");
    }
    // Only the root index.html is marked.
    const auto nested = load(loader, "/app/index.html");
    ASSERT_TRUE(nested);
    EXPECT_EQ(nested->bytes, "<html><head></head></html>");
}

// Only an exact lowercase <head> with no attributes is recognised. Any other head tag leaves the
// page unchanged and does not cause a failure.
TEST(OfflineWebLoaderTest, HeadTagWithAttributesOrOtherCaseGetsNoMarker) {
    for (const QByteArray &page :
         {QByteArray("<html><head lang=\"en\"></head></html>"), QByteArray("<html><HEAD></HEAD></html>")}) {
        const QByteArray archive = makeZip({{"index.html", page}});
        OfflineWebLoader loader([archive]() -> std::optional<QByteArray> { return archive; });
        const auto content = load(loader, "/");
        ASSERT_TRUE(content);
        EXPECT_EQ(content->bytes, page);
    }
}

// Matching is case-sensitive and uses the last extension, so .JPG and .jpeg get octet-stream, as
// do names with no extension. A query string is dropped before the lookup.
TEST(OfflineWebLoaderTest, ContentTypesFollowTheLastExtension) {
    auto loader = fixtureLoader();
    struct Case {
        const char *uri;
        const char *type;
        const char *body;
    };
    const Case cases[] = {
        {"/app/main.js", "application/javascript", "console.log(1)"},
        {"/app/main.js?v=3", "application/javascript", "console.log(1)"},
        {"/app/data.json", "application/json", "{}"},
        {"/img/logo.png", "image/png", "png"},
        {"/img/photo.jpg", "image/jpeg", "jpg"},
        {"/img/photo.JPG", "application/octet-stream", "JPG"},
        {"/img/photo.jpeg", "application/octet-stream", "jpeg"},
        {"/img/icon.svg", "image/svg+xml", "<svg/>"},
        {"/fonts/a.woff2", "font/woff2", "font"},
        {"/style.css", "text/css", "body{}"},
        {"/LICENSE", "application/octet-stream", "text"},
        {"/a%20b.txt", "application/octet-stream", "percent"}, // looked up without percent-decoding
    };
    for (const auto &c : cases) {
        const auto content = load(loader, c.uri);
        ASSERT_TRUE(content) << c.uri;
        EXPECT_EQ(content->contentType, c.type) << c.uri;
        EXPECT_EQ(content->bytes, c.body) << c.uri;
    }
    const auto wasm = load(loader, "/app/module.wasm");
    ASSERT_TRUE(wasm);
    EXPECT_EQ(wasm->contentType, "application/wasm");
}

// Directory entries, missing files, dot segments, backslashes, encoded dots, a doubled or missing
// leading slash and an unencoded space all give an empty result, not an error.
TEST(OfflineWebLoaderTest, PathsOutsideTheArchiveGiveNothing) {
    auto loader = fixtureLoader();
    for (const char *uri : {"/missing.js", "/app/", "/app", "/../index.html", "/app/../index.html", "/app/..",
                            "/app\\main.js", "/app/%2e%2e/x", "//app/main.js", "/a b.txt", "", "/./index.html"}) {
        EXPECT_FALSE(load(loader, uri)) << uri;
    }
}

// Only the root page is decoded as UTF-8 to place the marker, so invalid bytes there raise a
// FormatError. Another file with the same bytes is served raw.
TEST(OfflineWebLoaderTest, IndexPageThatIsNotUtf8Fails) {
    const QByteArray archive = makeZip({{"index.html", "<head>\xff\xfe</head>"}, {"other.html", "\xff"}});
    OfflineWebLoader loader([archive]() -> std::optional<QByteArray> { return archive; });
    try {
        load(loader, "/");
        FAIL() << "expected a format error";
    } catch (const FormatError &error) {
        EXPECT_STREQ(error.what(), "Invalid offline web page");
    }
    // Other files are served as they are.
    EXPECT_TRUE(load(loader, "/other.html"));
}

// The reader runs once per loader. If that first call returns nothing, returns garbage, returns a
// truncated archive or throws, later loads stay empty and never call it again, even though a
// second call would succeed.
TEST(OfflineWebLoaderTest, ArchiveIsReadOnceAndAFailedReadStaysEmpty) {
    const QByteArray good = makeZip({{"index.html", kIndex}});
    struct Case {
        const char *name;
        std::function<std::optional<QByteArray>()> first;
    };
    const Case cases[] = {
        {"missing", []() -> std::optional<QByteArray> { return std::nullopt; }},
        {"not a zip", []() -> std::optional<QByteArray> { return QByteArray("not a zip archive"); }},
        {"truncated", [good]() -> std::optional<QByteArray> { return good.left(good.size() - 10); }},
        {"throws", []() -> std::optional<QByteArray> { throw std::runtime_error("unreadable"); }},
    };
    for (const auto &c : cases) {
        int reads = 0;
        OfflineWebLoader loader([&]() -> std::optional<QByteArray> {
            if (++reads == 1) return c.first();
            return good;
        });
        EXPECT_FALSE(load(loader, "/")) << c.name;
        EXPECT_FALSE(load(loader, "/index.html")) << c.name;
        EXPECT_EQ(reads, 1) << c.name;
    }
}

// Skipped when the build bundles an archive; otherwise both the root and the index path return
// nothing.
TEST(OfflineWebLoaderTest, WithoutTheArchiveNothingIsServed) {
    if (test::awaitTask(hasOfflineWebClient())) GTEST_SKIP() << "this build ships an offline web client";
    EXPECT_FALSE(test::awaitTask(loadOfflineWeb("/")));
    EXPECT_FALSE(test::awaitTask(loadOfflineWeb("/index.html")));
}
