#include "util/mounts.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "testing/tmpfs.h"

namespace {

using util::mounts::Mount;

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Mounts, LoginNameComesFromThePasswdText) {
  const std::string passwd =
      "# local accounts\n"
      "root:x:0:0:root:/root:/bin/bash\n"
      "+nis\n"
      ":x:7:7::/:/bin/sh\n"
      "short:x\n"
      "ann:x:1000:1000:Ann,,,:/home/ann:/bin/bash\n"
      "odd:x:10x:1:::\n"
      "dup:x:1000:1000::/home/dup:/bin/sh\n"
      "last:x:42:42::/:/bin/sh";  // no final newline
  struct Case {
    uint32_t uid;
    std::optional<std::string> name;
  } cases[] = {{0, "root"}, {1000, "ann"}, {42, "last"}, {7, std::nullopt}, {10, std::nullopt},
               {65534, std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(util::mounts::login_name_in(passwd, c.uid), c.name) << c.uid;
  EXPECT_EQ(util::mounts::login_name_in("", 0), std::nullopt);
}

TEST(Mounts, UnescapeDecodesThreeOctalDigits) {
  const std::pair<std::string, std::string> cases[] = {
      {"/media/u/My\\040Disk", "/media/u/My Disk"},
      {"/a\\011b\\012c", "/a\tb\nc"},
      {"/back\\134slash", "/back\\slash"},
      {"/caf\\303\\251", "/caf\xC3\xA9"},
      // Not an escape: kept as it stands.
      {"/x\\04", "/x\\04"},
      {"/x\\9aa", "/x\\9aa"},
      {"/end\\", "/end\\"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(util::mounts::unescape(in), out) << in;
}

TEST(Mounts, ParsesMountinfoLines) {
  const std::string text =
      "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
      "45 27 0:40 / /run/media/ana/My\\040Disk rw,nosuid shared:12 master:3 - vfat /dev/sdb1 rw,uid=1000\n"
      "46 27 0:41 / /run/media/ana/tab\\011name rw - fuse.sshfs ana@host:/srv rw\n"
      "47 27 0:42 /sub /mnt/bind rw - ext4 /dev/sdc1 rw\n"
      "broken line\n"
      "48 27 0:43 / /no/separator rw shared:1 ext4 /dev/x rw\n"
      "\n"
      "49 27 0:44 / /mnt/last rw - tmpfs tmpfs rw";  // no final newline
  const std::vector<Mount> want{
      {"/", "ext4", "/dev/vda", 27, "254:0"},
      {"/run/media/ana/My Disk", "vfat", "/dev/sdb1", 45, "0:40"},
      {"/run/media/ana/tab\tname", "fuse.sshfs", "ana@host:/srv", 46, "0:41"},
      {"/mnt/bind", "ext4", "/dev/sdc1", 47, "0:42"},
      {"/mnt/last", "tmpfs", "tmpfs", 49, "0:44"},
  };
  EXPECT_EQ(util::mounts::parse_mountinfo(text), want);
}

TEST(Mounts, ReadsThisProcessTable) {
  auto m = util::mounts::read_mountinfo();
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_NE(util::mounts::mount_at(*m, "/"), nullptr);
  EXPECT_FALSE(util::mounts::read_mountinfo("/nonexistent/mountinfo"));
}

// The mount table's number and device come back for the next mount at the
// same place; the identity still tells the two apart.
TEST(Mounts, AMountMadeAgainAtThePathHasAnotherIdentity) {
  tvltest::TempDir tmp("ident");
  if (auto why = tvltest::mount_denied(tmp.path())) GTEST_SKIP() << *why;
  const std::string at = tmp.path() + "/v";
  auto identity = [](const std::string& path) -> std::optional<util::mounts::MountIdentity> {
    auto table = util::mounts::read_mountinfo();
    if (!table) return std::nullopt;
    return util::mounts::identity_at(*table, path);
  };
  std::optional<util::mounts::MountIdentity> first;
  {
    tvltest::TmpfsMount m(at);
    ASSERT_TRUE(m.mounted()) << m.error();
    first = identity(at);
    ASSERT_TRUE(first);
    EXPECT_EQ(identity(at), first);
  }
  tvltest::TmpfsMount again(at);
  ASSERT_TRUE(again.mounted()) << again.error();
  const auto second = identity(at);
  ASSERT_TRUE(second);
  EXPECT_NE(first, second);
  EXPECT_FALSE(identity(tmp.path()));
}

TEST(Mounts, NetworkTypes) {
  for (const char* t : {"nfs", "nfs4", "cifs", "smb3", "smbfs", "afpfs", "ncpfs", "9p", "ceph", "glusterfs", "davfs",
                        "fuse.sshfs", "fuse.curlftpfs", "fuse.davfs2", "afp", "ftp", "webdav"})
    EXPECT_TRUE(util::mounts::is_network_type(t)) << t;
  for (const char* t : {"ext4", "vfat", "exfat", "ntfs3", "fuseblk", "btrfs", "xfs", "tmpfs", "iso9660", "udf", "",
                        "NFS", "nfs5"})
    EXPECT_FALSE(util::mounts::is_network_type(t)) << t;
}

TEST(Mounts, MountAtIsExactAndTheLastMountWins) {
  const std::vector<Mount> m{{"/media/u/A", "ext4", "a"}, {"/media/u/B", "ext4", "b"}, {"/media/u/A", "nfs", "c"}};
  ASSERT_NE(util::mounts::mount_at(m, "/media/u/A"), nullptr);
  EXPECT_EQ(util::mounts::mount_at(m, "/media/u/A")->source, "c");
  EXPECT_EQ(util::mounts::mount_at(m, "/media/u/A/"), nullptr);
  EXPECT_EQ(util::mounts::mount_at(m, "/media/u/a"), nullptr);
  EXPECT_EQ(util::mounts::mount_at(m, "/media/u"), nullptr);
}

TEST(Mounts, VolumeRootOf) {
  const std::vector<std::string> folders{"/run/media/ana", "/media/ana"};
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/run/media/ana/Disk", "/run/media/ana/Disk"},
      {"/run/media/ana/Disk/a/b.txt", "/run/media/ana/Disk"},
      {"/media/ana/Disk/", "/media/ana/Disk"},
      {"//media//ana//Disk//x", "/media/ana/Disk"},
      {"/media/ana/./Disk", "/media/ana/Disk"},
      {"/media/ana", std::nullopt},
      {"/media/ana/", std::nullopt},
      {"/media/Ana/Disk", std::nullopt},
      {"/Media/ana/Disk", std::nullopt},
      {"/media/anab/Disk", std::nullopt},
      {"media/ana/Disk", std::nullopt},
      {"/home/ana/Disk", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(util::mounts::volume_root_of(path, folders), want) << path;
  EXPECT_EQ(util::mounts::volume_root_of("/media/ana/Disk", {}), std::nullopt);
}

TEST(Mounts, VolumeFoldersFromTheEnvironment) {
  {
    ScopedEnv e("TVL_VOLUMES_DIR", "/tmp/vols/");
    EXPECT_EQ(util::mounts::volume_folders(), std::vector<std::string>{"/tmp/vols"});
  }
  {
    ScopedEnv e("TVL_VOLUMES_DIR", "");
    EXPECT_TRUE(util::mounts::volume_folders().empty());
  }
  {
    ScopedEnv e("TVL_VOLUMES_DIR", nullptr);
    auto f = util::mounts::volume_folders();
    ASSERT_EQ(f.size(), 2u);
    EXPECT_TRUE(f[0].starts_with("/run/media/"));
    EXPECT_TRUE(f[1].starts_with("/media/"));
    EXPECT_EQ(f[0].substr(std::string("/run").size()), f[1]);
  }
}

TEST(Mounts, LocalVolumeNeedsALocalMountPointFolder) {
  tvltest::TempDir dir("mounts");
  namespace fs = std::filesystem;
  const std::string d = dir.path();
  for (const char* n : {"Disk", "Net", ".hidden", "caf\xFF", "Plain"}) fs::create_directory(d + "/" + n);
  std::ofstream(d + "/File") << "x";
  fs::create_directory_symlink(d + "/Disk", d + "/Link");
  const std::vector<Mount> m{{d + "/Disk", "ext4", "/dev/sdb1"},   {d + "/Net", "nfs4", "srv:/x"},
                             {d + "/.hidden", "ext4", "/dev/sdc"}, {d + "/caf\xFF", "ext4", "/dev/sdd"},
                             {d + "/File", "ext4", "/dev/sde"},    {d + "/Gone", "ext4", "/dev/sdf"}};
  std::string with_nul = d + "/Disk";
  with_nul += '\0';
  with_nul += "x";
  const std::pair<std::string, bool> cases[] = {
      {d + "/Disk", true},   {d + "/Net", false},       {d + "/.hidden", false}, {d + "/caf\xFF", false},
      {d + "/File", false},  {d + "/Gone", false},      {d + "/Plain", false},   {d + "/Link", false},
      {d + "/Disk/", false}, {with_nul, false}, {"/", false},
  };
  for (const auto& [p, want] : cases) EXPECT_EQ(util::mounts::is_local_volume(p, m), want) << p;
}

TEST(Mounts, ListsOnlyLocalVolumesOfTheVolumeFolder) {
  tvltest::TempDir dir("mounts");
  if (auto why = tvltest::mount_denied(dir.path())) GTEST_SKIP() << *why;
  namespace fs = std::filesystem;
  const std::string vols = dir.path() + "/vols";
  tvltest::TmpfsMount b(vols + "/Beta"), a(vols + "/Alpha"), hidden(vols + "/.dot");
  ASSERT_TRUE(a.mounted() && b.mounted() && hidden.mounted()) << a.error();
  fs::create_directory(vols + "/Plain");
  fs::create_directory_symlink(vols + "/Alpha", vols + "/Link");
  ScopedEnv e("TVL_VOLUMES_DIR", vols.c_str());
  EXPECT_EQ(util::mounts::list_local_volumes(), (std::vector<std::string>{vols + "/Alpha", vols + "/Beta"}));
  ASSERT_TRUE(b.unmount());
  EXPECT_EQ(util::mounts::list_local_volumes(), std::vector<std::string>{vols + "/Alpha"});
  ScopedEnv missing("TVL_VOLUMES_DIR", (dir.path() + "/none").c_str());
  EXPECT_TRUE(util::mounts::list_local_volumes().empty());
}

}  // namespace
