// The catalogue: every text of the user interface, one entry a line with
// its name, its Simplified Chinese text and its English text. A text with a
// number or a name in it holds a "{placeholder}" that fill() replaces; a
// counted one is two entries, the form for exactly one and the other, each
// with its "{n}" (see i18n::counted). The names (Text), the Chinese table
// and the English table (catalog.cpp) all follow from this list, so an entry
// is one line here: append new entries at the end. An entry's number is its
// place in the list, which is its name's value. Texts that read the same but
// show in different places have names of their own, so that one can be
// reworded without the other. Every entry is named by the application's
// code, and no code chooses a text by the language itself: the app's tests
// (catalog_use_test.cpp) read the sources for both.
#pragma once

#include <cstddef>
#include <cstdint>

// clang-format off
#define TVL_I18N_CATALOG(X) \
  X(Settings, "设置", "Settings") \
  X(Appearance, "外观", "Appearance") \
  X(General, "通用", "General") \
  X(Index, "索引", "Index") \
  X(TextSize, "字号", "Text Size") \
  X(LaunchAtLogin, "开机自启", "Launch at Login") \
  X(Language, "语言", "Language") \
  X(QuickSearchShortcut, "唤起快捷键", "Quick Search Shortcut") \
  X(FullWindowShortcut, "完整窗口快捷键", "Full Window Shortcut") \
  X(ExcludedFolders, "排除目录", "Excluded Folders") \
  X(ExternalDisks, "外接磁盘", "External Disks") \
  X(IndexExternalDisksAutomatically, "自动索引外接磁盘", "Index External Disks Automatically") \
  X(NoExternalDisksMounted, "未挂载本地外接磁盘", "No local external disks mounted") \
  X(NotMounted, "未挂载", "Not mounted") \
  X(Loading, "加载中…", "Loading…") \
  X(VolumePreferencesWorkerExited, "卷偏好工作线程异常退出", "Volume preferences worker exited unexpectedly") \
  X(About, "关于", "About") \
  X(Version, "版本", "Version") \
  X(CheckForUpdatesAtLaunch, "启动时自动检查更新", "Check for Updates at Launch") \
  X(CouldNotOpenDownloadPage, "无法打开下载页", "Couldn't open the download page") \
  X(NotCheckedYet, "尚未检查", "Not checked yet") \
  X(Checking, "正在检查…", "Checking…") \
  X(UpToDate, "已是最新版本", "You're up to date") \
  X(UpdateCheckFailed, "检查失败，请稍后重试", "Couldn't check for updates. Try again later.") \
  X(CheckForUpdates, "检查更新", "Check for Updates") \
  X(Download, "前往下载", "Download") \
  X(CheckForUpdatesMenuItem, "检查更新…", "Check for Updates…") \
  X(CheckingMenuItem, "检查中…", "Checking…") \
  X(TextSizeSmall, "小", "Small") \
  X(TextSizeStandard, "标准", "Standard") \
  X(TextSizeLarge, "大", "Large") \
  X(SystemDefault, "跟随系统", "System Default") \
  X(SimplifiedChinese, "简体中文", "简体中文") \
  X(English, "English", "English") \
  X(AddFolder, "＋ 添加目录…", "Add Folder…") \
  X(RestoreDefaults, "恢复默认", "Restore Defaults") \
  X(NoExcludedFolders, "未排除任何目录", "No excluded folders") \
  X(ExcludedFoldersLoading, "加载中…", "Loading…") \
  X(ExcludedFoldersRescanning, "重扫中…", "Rescanning…") \
  X(PressShortcut, "按下快捷键…", "Press shortcut…") \
  X(CancelRecordingHint, "按 Esc 或点击别处取消,Backspace 恢复默认", "Press Esc or click elsewhere to cancel recording; Backspace restores the default") \
  X(CancelRecordingTooltip, "按 Esc 或点击别处取消录制,Backspace 恢复默认", "Press Esc or click elsewhere to cancel recording; Backspace restores the default") \
  X(ClickToRecordShortcut, "点击录制快捷键", "Click to record shortcut") \
  X(ClickToRecordNewShortcut, "点击改为录制此快捷键", "Click to record a new shortcut") \
  X(RegisteredStartsAtLogin, "已注册,登录时自动启动", "Registered. It starts when you log in.") \
  X(RestoreDefaultExclusionsQuestion, "恢复默认排除目录？", "Restore default excluded folders?") \
  X(RestoreDefaultExclusionsDetail, "将清空自定义排除项，恢复 ~/Library、node_modules、.git、~/.Trash。此操作会触发一次索引重扫。", "This clears custom exclusions and restores ~/Library, node_modules, .git, and ~/.Trash. This will trigger a full index rescan.") \
  X(RestoreDefaultsConfirm, "恢复默认", "Restore Defaults") \
  X(Cancel, "取消", "Cancel") \
  X(SettingsSaveFailed, "设置保存失败", "Failed to save settings") \
  X(LanguageChangedSaveFailed, "语言已切换,但设置保存失败", "Language changed, but the settings could not be saved") \
  X(LaunchAtLoginReadFailed, "读取开机自启状态失败", "Failed to read Launch at Login status") \
  X(LaunchAtLoginNotEffective, "开机自启未生效", "Launch at Login did not take effect") \
  X(LaunchAtLoginSetFailed, "开机自启设置失败", "Failed to set Launch at Login") \
  X(ExcludedFoldersFailedNoReason, "排除目录操作失败(daemon 未给出原因)", "Excluded folders operation failed (the engine did not provide a reason)") \
  X(ExcludedFoldersWorkerExited, "排除目录工作线程异常退出(无结果)", "Excluded folders worker exited unexpectedly (no result)") \
  X(ExcludedFoldersWorkerStartFailed, "无法启动排除目录工作线程", "Could not start the excluded folders worker") \
  X(EnabledByAutostartEntry, "已启用(~/.config/autostart 中的自启条目)", "Enabled (an entry in ~/.config/autostart)") \
  X(RegisteredStartsAtLoginStatus, "已注册,登录时自动启动", "Registered. It starts when you log in.") \
  X(NotRegisteredOff, "未注册(已关闭)", "Not registered (off)") \
  X(EntryNotFoundNotYetEffective, "未找到条目(注册尚未生效)", "Entry not found (registration not yet effective)") \
  X(SearchFilesPlaceholder, "搜索文件…", "Search files…") \
  X(OpenInFullWindow, "在完整窗口中打开（Alt+↵）", "Open in Full Window (Alt+↵)") \
  X(TypeToSearch, "输入关键词开始搜索", "Type to search") \
  X(SearchNamesOrPaths, "可搜文件名，也可搜路径", "Search file names or paths") \
  X(NoMatches, "无匹配项", "No matches") \
  X(TryDifferentKeyword, "换个关键词试试", "Try a different keyword") \
  X(BuildingIndexCount, "建索引中 {n}", "Building index {n}") \
  X(Reconciling, "补齐中", "Reconciling") \
  X(Rescanning, "重扫中", "Rescanning") \
  X(OfflineIndex, "离线索引", "Offline index") \
  X(EngineNotRunning, "引擎未运行", "Engine not running") \
  X(BuildingIndex, "索引构建中", "Building index") \
  X(QueryFailed, "查询失败", "Query failed") \
  X(ShortcutUnavailableUseTray, "快捷键不可用,可从托盘唤起", "Shortcut unavailable; use the tray icon instead") \
  X(UseTrayInstead, "可从托盘唤起", "use the tray icon instead") \
  X(OpenFromTray, "可从托盘打开", "open it from the tray icon") \
  X(ShortcutRestoreFailedRecordAgain, "快捷键恢复失败,请重新录制", "Failed to restore shortcut; please record it again") \
  X(DefaultUnavailableUsingOther, "{default} 不可用,已改用 {name}", "{default} unavailable; using {name} instead") \
  X(QuickSearchShortcutRevertedToDefault, "保存的唤起快捷键 {custom} 不可用,已回落默认 {name}", "Saved Quick Search shortcut {custom} is unavailable; reverted to default {name}") \
  X(QuickSearchShortcutUsingOther, "保存的唤起快捷键 {custom} 不可用,已改用 {name}", "Saved Quick Search shortcut {custom} is unavailable; using {name} instead") \
  X(QuickSearchShortcutUnavailableReason, "保存的唤起快捷键 {custom} 不可用,{reason}", "Saved Quick Search shortcut {custom} is unavailable; {reason}") \
  X(FullWindowShortcutConflictRevertedToDefault, "保存的完整窗口快捷键 {custom} 与唤起键冲突,已回落默认 {name}", "Full Window shortcut {custom} conflicts with Quick Search; reverted to default {name}") \
  X(FullWindowShortcutRevertedToDefault, "保存的完整窗口快捷键 {custom} 不可用,已回落默认 {name}", "Full Window shortcut {custom} is unavailable; reverted to default {name}") \
  X(FullWindowShortcutConflictReason, "保存的完整窗口快捷键 {custom} 与唤起键冲突,{reason}", "Full Window shortcut {custom} conflicts with Quick Search; {reason}") \
  X(FullWindowShortcutUnavailableReason, "保存的完整窗口快捷键 {custom} 不可用,{reason}", "Full Window shortcut {custom} is unavailable; {reason}") \
  X(ColumnName, "名称", "Name") \
  X(ColumnSize, "大小", "Size") \
  X(ColumnDateModified, "修改时间", "Date Modified") \
  X(ColumnPath, "路径", "Path") \
  X(SettingsButton, "设置", "Settings") \
  X(Sorting, "排序中…", "Sorting…") \
  X(EngineOutdatedSortingUnavailable, "引擎版本过旧,排序未生效", "Engine is outdated; sorting is unavailable") \
  X(Restarting, "重启中…", "Restarting…") \
  X(RestartEngine, "重启引擎", "Restart Engine") \
  X(EngineNotReady, "引擎未就绪", "Engine not ready") \
  X(ResultsQueryFailed, "查询失败", "Query failed") \
  X(MoreCount, "… 其余 {n} 个", "… {n} more") \
  X(Ready, "就绪", "Ready") \
  X(ReconcilingIndexIncomplete, "索引补齐中(结果可能不全)", "Reconciling index (results may be incomplete)") \
  X(RescanningIndexIncomplete, "索引重扫中(结果可能不全)", "Rescanning index (results may be incomplete)") \
  X(OfflineIndexGeneratedAt, "离线索引 · 生成于 {time}", "Offline index · Generated {time}") \
  X(StatusBuildingIndex, "索引构建中", "Building index") \
  X(EngineStarting, "引擎启动中", "Engine starting") \
  X(StatusOfflineIndex, "离线索引", "Offline index") \
  X(StatusEngineNotRunning, "引擎未运行", "Engine not running") \
  X(StartingEngine, "启动引擎中", "Starting engine") \
  X(PleaseWait, "请稍候…", "Please wait…") \
  X(ResultsBuildingIndex, "索引构建中", "Building index") \
  X(SomeResultsUnavailable, "部分结果可能暂不可见", "Some results may be temporarily unavailable") \
  X(SearchFailed, "搜索失败", "Search failed") \
  X(TryAgainOrCheckEngine, "请重试或检查引擎状态", "Try again or check the engine status") \
  X(Searching, "搜索中…", "Searching…") \
  X(OpenQuickSearch, "打开搜索", "Open Quick Search") \
  X(OpenFullWindow, "打开完整窗口", "Open Full Window") \
  X(LaunchAtLoginMenuItem, "开机自启", "Launch at Login") \
  X(SettingsMenuItem, "设置…", "Settings…") \
  X(Quit, "退出", "Quit") \
  X(EngineStateBuilding, "引擎:构建中", "Engine: Building") \
  X(EngineStateReady, "引擎:就绪", "Engine: Ready") \
  X(EngineStateReconciling, "引擎:补齐中", "Engine: Reconciling") \
  X(EngineStateRescanning, "引擎:重扫中", "Engine: Rescanning") \
  X(EngineStateOffline, "引擎:未运行(离线索引)", "Engine: Not Running (Offline Index)") \
  X(EngineStateNotRunning, "引擎:未运行", "Engine: Not Running") \
  X(Open, "打开", "Open") \
  X(ShowInFileManager, "在文件管理器中显示", "Show in File Manager") \
  X(Preview, "预览", "Preview") \
  X(CopyFile, "拷贝文件", "Copy File") \
  X(CopyPath, "拷贝路径", "Copy Path") \
  X(CopyFileName, "拷贝文件名", "Copy File Name") \
  X(FileNotFoundIndexOutdated, "文件不存在,索引可能待更新", "File not found; the index may be out of date") \
  X(FailedToOpen, "打开失败", "Failed to open") \
  X(CopyPathFailed, "拷贝路径失败", "Failed to copy path") \
  X(CannotPreviewItem, "无法预览该项目", "Could not preview this item") \
  X(CopyFileFailed, "拷贝文件失败", "Failed to copy file") \
  X(CopyFileNameFailed, "拷贝文件名失败", "Failed to copy file name") \
  X(EngineNotFoundSearched, "未找到引擎可执行文件(tovalo),已搜索以下路径:", "Could not find the tovalo engine. Searched:") \
  X(PlaceEngineNextToApp, "请将 tovalo 放到 App 同目录,或加入 PATH 后重试。", "Place tovalo next to the app or add it to PATH, then try again.") \
  X(LocateAppFailed, "定位 App 可执行文件失败", "Could not locate the app executable") \
  X(EngineStartFailed, "启动引擎失败", "Failed to start the engine") \
  X(EngineStartedNotConnected, "引擎进程已拉起,但未能连接引擎 socket", "The engine process started but did not accept connections") \
  X(SeeLogForDetails, "请查看 {log} 了解启动失败原因", "See {log} for details") \
  X(EngineRestartFailed, "引擎重启失败", "Failed to restart the engine") \
  X(ModifierKeyRequired, "需包含修饰键", "A modifier key is required") \
  X(UnsupportedKey, "不支持该键", "Unsupported key") \
  X(ShortcutRegistrationFailed, "注册失败(可能被系统或其他应用占用)", "Registration failed (it may be in use by the system or another app)") \
  X(RestoreDefaultShortcutFailed, "恢复默认快捷键失败(可能被系统或其他应用占用)", "Failed to restore the default shortcut (it may be in use by the system or another app)") \
  X(GlobalShortcutsUnavailable, "全局热键不可用", "Global shortcuts unavailable") \
  X(RestoreOtherShortcutFailed, "恢复另一快捷键 {name} 失败(可能被占用)", "Failed to restore the other shortcut {name} (it may be in use)") \
  X(NoShortcutCandidates, "候选快捷键均不可用", "No shortcut candidates are available") \
  X(ShortcutUsedElsewhere, "该快捷键已用于另一个功能", "This shortcut is already used for another feature") \
  X(ShortcutAppliedSaveFailed, "快捷键已生效,但设置保存失败", "Shortcut applied, but settings could not be saved") \
  X(DefaultShortcutRestoredSaveFailed, "快捷键已恢复默认,但设置保存失败", "Default shortcut restored, but settings could not be saved") \
  X(OpenedFileNotFound, "文件不存在,索引可能待更新", "File not found; the index may be out of date") \
  X(OpenFailed, "打开失败", "Failed to open") \
  X(EnterAction, "进入", "Enter") \
  X(OpenAction, "打开", "Open") \
  X(Hide, "隐藏", "Hide") \
  X(FullWindow, "完整窗口", "Full Window") \
  X(FileManager, "文件管理器", "File Manager") \
  X(ExternalDisksAlsoReset, "外接磁盘设置也会恢复默认：自动索引外接磁盘将打开，已关闭的磁盘会重新被索引。", "External disk settings are reset too: Index External Disks Automatically turns on, and disks you turned off are indexed again.") \
  X(ItemCannotBeActedOn, "{reason}:{name}", "{reason}: {name}") \
  X(SystemErrorPermissionDenied, "没有访问权限", "Permission denied") \
  X(SystemErrorNotPermitted, "操作不被允许", "Operation not permitted") \
  X(SystemErrorNotFound, "文件或文件夹不存在", "No such file or folder") \
  X(SystemErrorNotAFolder, "不是文件夹", "Not a folder") \
  X(SystemErrorIsAFolder, "是文件夹", "Is a folder") \
  X(SystemErrorLinkLoop, "符号链接层级过多", "Too many levels of symbolic links") \
  X(SystemErrorNameTooLong, "名称过长", "File name too long") \
  X(SystemErrorIo, "输入/输出错误", "Input/output error") \
  X(SystemErrorNoDevice, "设备不存在", "No such device") \
  X(SystemErrorStale, "文件句柄已失效", "Stale file handle") \
  X(SystemErrorBusy, "设备或资源忙", "Device or resource busy") \
  X(SystemErrorExists, "文件已存在", "File exists") \
  X(SystemErrorInvalid, "参数无效", "Invalid argument") \
  X(SystemErrorTooManyOpen, "打开的文件过多", "Too many open files") \
  X(SystemErrorOutOfMemory, "内存不足", "Out of memory") \
  X(SystemErrorNoSpace, "磁盘空间不足", "No space left on device") \
  X(SystemErrorReadOnly, "文件系统只读", "Read-only file system") \
  X(SystemErrorTimedOut, "操作超时", "Timed out") \
  X(SystemErrorConnectionRefused, "连接被拒绝", "Connection refused") \
  X(SystemErrorNumbered, "系统错误 {code}({text})", "System error {code} ({text})") \
  X(AutostartNeedsInstalledCopy, "只有安装后的程序才能开机自启,这一份从构建目录运行", "only an installed copy can start at login; this one runs from its build folder") \
  X(PreviewImageTooLarge, "图像过大,不作预览", "Image too large to preview") \
  X(PreviewNotRegularFile, "不是普通文件", "Not a regular file") \
  X(PreviewBinaryFile, "二进制文件", "Binary file") \
  X(PreviewUnreadable, "无法读取", "Cannot be read") \
  X(PreviewBadImage, "图像无法解码", "Image cannot be decoded") \
  X(PreviewOnlyFirst64KiB, "仅显示开头 64 KiB", "Only the first 64 KiB are shown") \
  X(PreviewEmptyFolder, "空文件夹", "Empty folder") \
  X(NoFileManagerNoXdgOpen, "没有文件管理器服务,也找不到 xdg-open", "no file manager service and no xdg-open") \
  X(NameNotValidUtf8, "名称不是有效的 UTF-8,应用无法处理该项目", "The name is not valid UTF-8; the app cannot handle this item") \
  X(EngineNotRunningSortingUnavailable, "引擎未运行,排序未生效", "Engine not running; sorting is unavailable") \
  X(EnterFullPath, "请输入以 / 开头的完整路径", "Enter a full path beginning with /") \
  X(ChooseAFolder, "选择文件夹", "Choose a Folder") \
  X(FolderUp, "上一级", "Up") \
  X(FolderLoading, "正在读取…", "Loading…") \
  X(FolderCannotBeRead, "无法读取此文件夹:{reason}", "This folder cannot be read: {reason}") \
  X(NoSubfolders, "没有子文件夹", "No subfolders") \
  X(MoreSubfoldersNotListed, "另有未列出的子文件夹:{n}", "More subfolders not listed: {n}") \
  X(ShowHiddenFolders, "显示隐藏文件夹", "Show hidden folders") \
  X(FolderBrowserCancel, "取消", "Cancel") \
  X(FolderBrowserChoose, "选择", "Choose") \
  X(CannotExcludeNotUtf8, "无法排除 \"{path}\":文件夹名不是有效的 UTF-8 文本,未作更改", "Can't exclude \"{path}\": the folder's name is not valid UTF-8 text; nothing was changed") \
  X(ChooseFolderToExclude, "选择要排除的文件夹", "Choose a Folder to Exclude") \
  X(UpdateCheckFailedTryAgainMenuItem, "检查更新失败 — 重试", "Update Check Failed — Try Again") \
  X(VersionAvailable, "发现新版本 v{version}", "Version {version} is available") \
  X(VersionAvailableMenuItem, "有新版本 v{version} — 前往下载", "Version {version} Available — Download") \
  X(OtherEngineStillRunning, "另一版本的引擎(版本 {running})仍在运行,未能替换为 {version}", "An engine of another version ({running}) is still running; version {version} could not take its place") \
  X(NoVersion, "无", "none") \
  X(GapsHeaderOne, "权限缺口({n} 个目录,未收录):", "Permission Gaps ({n} folder not indexed):") \
  X(GapsHeader, "权限缺口({n} 个目录,未收录):", "Permission Gaps ({n} folders not indexed):") \
  X(TotalItemsOne, "共 {n} 项", "Total: {n} item") \
  X(TotalItems, "共 {n} 项", "Total: {n} items") \
  X(IndexBuildingCountOne, "索引构建中({n} 条)", "Building index ({n} entry)") \
  X(IndexBuildingCount, "索引构建中({n} 条)", "Building index ({n} entries)") \
  X(GapsOne, "{n} 个目录未收录", "{n} folder not indexed") \
  X(Gaps, "{n} 个目录未收录", "{n} folders not indexed") \
  X(ItemsOne, "{n} 项", "{n} item") \
  X(Items, "{n} 项", "{n} items") \
  X(Counts, "{items} · 匹配 {match} ms · 读取 {read} ms", "{items} · Match {match} ms · Read {read} ms") \
  X(CountsShowingFirst, "{items} · 匹配 {match} ms · 读取 {read} ms · 展示前 {shown} 条", "{items} · Match {match} ms · Read {read} ms · Showing first {shown}") \
  X(UnfollowedGapsHeaderOne, "变化未跟踪({n} 个目录,已收录):", "Changes Not Tracked ({n} folder, indexed):") \
  X(UnfollowedGapsHeader, "变化未跟踪({n} 个目录,已收录):", "Changes Not Tracked ({n} folders, indexed):") \
  X(UnfollowedGapsOne, "{n} 个目录变化未跟踪", "{n} folder's changes not tracked") \
  X(UnfollowedGaps, "{n} 个目录变化未跟踪", "{n} folders' changes not tracked")
// clang-format on

namespace tovalo_app::i18n {

enum class Text : uint16_t {
#define TVL_X(name, zh, en) name,
  TVL_I18N_CATALOG(TVL_X)
#undef TVL_X
};

// The number of entries.
inline constexpr size_t kCatalogSize = 0
#define TVL_X(name, zh, en) +1
    TVL_I18N_CATALOG(TVL_X)
#undef TVL_X
    ;

}  // namespace tovalo_app::i18n
