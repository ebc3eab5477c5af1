<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>AboutDialog</name>
    <message>
        <source>关于</source>
        <translation>About</translation>
    </message>
    <message>
        <source>网站：</source>
        <translation>Website:</translation>
    </message>
    <message>
        <source>支持：</source>
        <translation>Support:</translation>
    </message>
</context>
<context>
    <name>MainDialog</name>
    <message>
        <source>窗口置顶</source>
        <translation>On the Top</translation>
    </message>
    <message>
        <source>开始</source>
        <translation>Start</translation>
    </message>
    <message>
        <source>结束</source>
        <translation> End </translation>
    </message>
    <message>
        <source>录制频率</source>
        <translation>Capture Rate</translation>
    </message>
    <message>
        <source>25 帧/秒</source>
        <translation>25 Frames/sec</translation>
    </message>
    <message>
        <source>20 帧/秒</source>
        <translation>20 Frames/sec</translation>
    </message>
    <message>
        <source>15 帧/秒</source>
        <translation>15 Frames/sec</translation>
    </message>
    <message>
        <source>10 帧/秒</source>
        <translation>10 Frames/sec</translation>
    </message>
    <message>
        <source>5 帧/秒</source>
        <translation>5 Frames/sec</translation>
    </message>
    <message>
        <source>3 帧/秒</source>
        <translation>3 Frames/sec</translation>
    </message>
    <message>
        <source>1 帧/秒</source>
        <translation>1 Frames/sec</translation>
    </message>
    <message>
        <source>打开Gif文件</source>
        <translation>Open Gif File</translation>
    </message>
    <message>
        <source>关于</source>
        <translation>About</translation>
    </message>
    <message>
        <source>Notice</source>
        <translation>Attention</translation>
    </message>
    <message>
        <source>App is encoding...
Please wait.</source>
        <translation>App is encoding...Please wait.</translation>
    </message>
    <message>
        <source>打开Gif</source>
        <translation>Open Gif</translation>
    </message>
    <message>
        <source>文件读取进度</source>
        <translation>Reading Progress</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>进度</source>
        <translation>Progress</translation>
    </message>
    <message>
        <source>捕获区域太小（%1 x %2）：宽和高都至少需要%3像素。
请把窗口放大后再开始。</source>
        <translation>The capture area is too small (%1 x %2): it must be at least %3 pixels wide and high.
Please make the window larger before starting.</translation>
    </message>
    <message>
        <source>已录满%1帧，这是Tavrel一次能生成的最多帧数，录制已自动结束。</source>
        <translation>Recording stopped at %1 frames, the most Tavrel puts into one GIF.</translation>
    </message>
    <message>
        <source>内存不足，录制已在第%1帧结束。</source>
        <translation>Out of memory: the recording stopped at frame %1.</translation>
    </message>
    <message>
        <source>无法保存帧，录制已在第%1帧结束：%2</source>
        <translation>Could not store a frame: the recording stopped at frame %1 (%2).</translation>
    </message>
    <message>
        <source>录制鼠标指针</source>
        <translation>Record Mouse Pointer</translation>
    </message>
    <message>
        <source>暂停</source>
        <translation>Pause</translation>
    </message>
    <message>
        <source>继续</source>
        <translation>Resume</translation>
    </message>
    <message>
        <source>暂停或继续录制（P）</source>
        <translation>Pause or resume the recording (P)</translation>
    </message>
    <message>
        <source>已暂停</source>
        <translation>Paused</translation>
    </message>
    <message>
        <source>全局快捷键...</source>
        <translation>Global Shortcuts...</translation>
    </message>
    <message>
        <source>无法读取GIF文件：%1</source>
        <translation>Cannot read the GIF file: %1</translation>
    </message>
    <message>
        <source>文件中没有可以读取的帧：%1</source>
        <translation>The file has no frame that can be read: %1</translation>
    </message>
    <message>
        <source>文件不存在：%1</source>
        <translation>The file does not exist: %1</translation>
    </message>
    <message>
        <source>内存不足，无法打开GIF文件：%1</source>
        <translation>Not enough memory to open the GIF file: %1</translation>
    </message>
    <message>
        <source>内存不足，无法为%1帧打开帧编辑器。</source>
        <translation>Not enough memory to open the frame editor for %1 frames.</translation>
    </message>
    <message>
        <source>屏幕录制不可用</source>
        <translation>Screen capture unavailable</translation>
    </message>
    <message>
        <source>无法读取屏幕内容，录制已取消。</source>
        <translation>The screen could not be read; the recording was not started.</translation>
    </message>
    <message>
        <source>未检测到合成管理器：捕获区域显示为黑色，录下的也只会是黑色。
请打开桌面的窗口合成功能，或启动一个合成管理器（例如 xcompmgr）。</source>
        <translation>No compositing manager is running: the capture area shows black, and black is all it would record.
Please turn on the desktop's compositing, or start a compositing manager (for example xcompmgr).</translation>
    </message>
    <message>
        <source>显示鼠标点击</source>
        <translation>Highlight Mouse Clicks</translation>
    </message>
    <message>
        <source>语言</source>
        <translation>Language</translation>
    </message>
    <message>
        <source>跟随系统</source>
        <translation>System</translation>
    </message>
    <message>
        <source>中文</source>
        <translation>中文</translation>
    </message>
    <message>
        <source>English</source>
        <translation>English</translation>
    </message>
    <message>
        <source>语言将在下次启动时生效。</source>
        <translation>The language changes at the next start.</translation>
    </message>
    <message>
        <source>在Wayland会话中，录制需要本程序通过XWayland运行，这样捕获窗口才能知道自己在屏幕上的位置。
请在桌面上启用XWayland，不要把QT_QPA_PLATFORM设为wayland，然后重新启动本程序。</source>
        <translation>In a Wayland session, recording needs the program to run through XWayland, so that the capture window knows where it is on the screen.
Enable XWayland on the desktop, do not set QT_QPA_PLATFORM to wayland, and start the program again.</translation>
    </message>
    <message>
        <source>等待桌面授权...</source>
        <translation>Asking desktop...</translation>
    </message>
    <message>
        <source>捕获区域跨越了多个显示器：只录制区域中心所在的显示器，伸出该显示器的部分不会录下。</source>
        <translation>The capture rectangle spans more than one monitor: only the monitor holding its centre is recorded, and the part beyond it is left out.</translation>
    </message>
</context>
<context>
    <name>QWidget</name>
    <message>
        <source>开始</source>
        <translation>Start</translation>
    </message>
    <message>
        <source>编辑</source>
        <translation>Edit</translation>
    </message>
    <message>
        <source>生成动画</source>
        <translation>Create Gif</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>https://tavrel.org</source>
        <translation>https://tavrel.org</translation>
    </message>
    <message>
        <source>mailto:support@tavrel.org</source>
        <translation>mailto:support@tavrel.org</translation>
    </message>
</context>
<context>
    <name>GifSizeDialog</name>
    <message>
        <source>原始尺寸:</source>
        <translation>Origin Size:</translation>
    </message>
    <message>
        <source>输出尺寸:</source>
        <translation>Outplut Size:</translation>
    </message>
</context>
<context>
    <name>PreviewDialog</name>
    <message>
        <source>编辑</source>
        <translation>Edit</translation>
    </message>
    <message>
        <source>压缩</source>
        <translation>Compress</translation>
    </message>
    <message>
        <source>另存为</source>
        <translation>Save As</translation>
    </message>
    <message>
        <source>invalid gif</source>
        <translation>invalid gif</translation>
    </message>
    <message>
        <source>保存失败</source>
        <translation>Save Failed</translation>
    </message>
    <message>
        <source>无法保存到 %1：%2</source>
        <translation>Could not save to %1: %2</translation>
    </message>
    <message>
        <source>%1 已存在。
要替换它吗？</source>
        <translation>%1 already exists.
Do you want to replace it?</translation>
    </message>
    <message>
        <source>画质最好但文件最大</source>
        <translation>Best Quality, but Largest File</translation>
    </message>
    <message>
        <source>画质较好</source>
        <translation>Better Quality</translation>
    </message>
    <message>
        <source>画质一般</source>
        <translation>Normal Quality</translation>
    </message>
    <message>
        <source>画质较差</source>
        <translation>Bad Quality</translation>
    </message>
    <message>
        <source>画质最差但文件最小</source>
        <translation>Worse Quality, but Smallest File</translation>
    </message>
    <message>
        <source>更精细的色彩（较慢）</source>
        <translation>Finer Colours (Slower)</translation>
    </message>
    <message>
        <source>压缩进度</source>
        <translation>Progress</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>压缩失败</source>
        <translation>Compress Failed</translation>
    </message>
    <message>
        <source>; 压缩后:</source>
        <translation>; After Compress:</translation>
    </message>
    <message>
        <source>复制</source>
        <translation>Copy</translation>
    </message>
    <message>
        <source>设置</source>
        <translation>Settings</translation>
    </message>
    <message>
        <source>生成后自动压缩（无损）</source>
        <translation>Compress Losslessly After Create</translation>
    </message>
    <message>
        <source>复制失败</source>
        <translation>Copy Failed</translation>
    </message>
</context>
<context>
    <name>ClipboardCopy</name>
    <message>
        <source>无法读取 %1：%2</source>
        <translation>Cannot read %1: %2</translation>
    </message>
    <message>
        <source>无法在缓存文件夹 %1 中保存副本：%2</source>
        <translation>Cannot keep a copy in the cache folder %1: %2</translation>
    </message>
</context>
<context>
    <name>CaptionSettingDlg</name>
    <message>
        <source>字幕设置</source>
        <translation>Caption:</translation>
    </message>
    <message>
        <source>字幕:</source>
        <translation>Caption</translation>
    </message>
    <message>
        <source>字幕颜色:</source>
        <translation>Color:</translation>
    </message>
    <message>
        <source>描边颜色:</source>
        <translation>Outline:</translation>
    </message>
    <message>
        <source>选择字体:</source>
        <translation>Font:</translation>
    </message>
    <message>
        <source>文本大小:</source>
        <translation>Size:</translation>
    </message>
    <message>
        <source>描边宽度:</source>
        <translation>Outline&apos;s Width:</translation>
    </message>
    <message>
        <source>开始帧:</source>
        <translation>Start Frame:</translation>
    </message>
    <message>
        <source>结束帧:</source>
        <translation>End Frame:</translation>
    </message>
</context>
<context>
    <name>EditToolsMenu</name>
    <message>
        <source>撤销</source>
        <translation>Undo</translation>
    </message>
    <message>
        <source>重做</source>
        <translation>Redo</translation>
    </message>
    <message>
        <source>播放</source>
        <translation>Play</translation>
    </message>
    <message>
        <source>停止</source>
        <translation>Stop</translation>
    </message>
    <message>
        <source>裁剪</source>
        <translation>Crop</translation>
    </message>
    <message>
        <source>删除一段帧...</source>
        <translation>Delete a Range of Frames...</translation>
    </message>
    <message>
        <source>每隔N帧删除一帧...</source>
        <translation>Remove Every Nth Frame...</translation>
    </message>
    <message>
        <source>速度 0.5倍</source>
        <translation>Speed 0.5x</translation>
    </message>
    <message>
        <source>速度 2倍</source>
        <translation>Speed 2x</translation>
    </message>
    <message>
        <source>其他速度...</source>
        <translation>Other Speed...</translation>
    </message>
    <message>
        <source>倒放</source>
        <translation>Reverse</translation>
    </message>
    <message>
        <source>来回播放</source>
        <translation>Yoyo</translation>
    </message>
    <message>
        <source>删除重复帧</source>
        <translation>Remove Duplicate Frames</translation>
    </message>
    <message>
        <source>删除几乎相同的帧</source>
        <translation>Remove Nearly Identical Frames</translation>
    </message>
    <message>
        <source>删除一段帧</source>
        <translation>Delete a Range of Frames</translation>
    </message>
    <message>
        <source>第一帧:</source>
        <translation>First frame:</translation>
    </message>
    <message>
        <source>最后一帧:</source>
        <translation>Last frame:</translation>
    </message>
    <message>
        <source>每隔N帧删除一帧</source>
        <translation>Remove Every Nth Frame</translation>
    </message>
    <message>
        <source>N:</source>
        <translation>N:</translation>
    </message>
    <message>
        <source>其他速度</source>
        <translation>Other Speed</translation>
    </message>
    <message>
        <source>倍数（2 = 快一倍）:</source>
        <translation>Factor (2 = twice as fast):</translation>
    </message>
    <message>
        <source>提醒</source>
        <translation>Notice</translation>
    </message>
    <message>
        <source>合并了%1帧</source>
        <translation>Merged %1 frames</translation>
    </message>
</context>
<context>
    <name>GifEditDialog</name>
    <message>
        <source>工具</source>
        <translation>Tools</translation>
    </message>
    <message>
        <source>帧间隔</source>
        <translation>Frame Delay</translation>
    </message>
    <message>
        <source>字幕</source>
        <translation>Caption</translation>
    </message>
    <message>
        <source>速度</source>
        <translation>Speed</translation>
    </message>
    <message>
        <source>添加帧</source>
        <translation>Add Frame</translation>
    </message>
    <message>
        <source>删除帧</source>
        <translation>Delete Frame</translation>
    </message>
    <message>
        <source>添加字幕</source>
        <translation>Add Caption</translation>
    </message>
    <message>
        <source>生成GIF</source>
        <translation>Create GIF</translation>
    </message>
    <message>
        <source>尺寸:3000*3000</source>
        <translation>Size:3000*3000</translation>
    </message>
    <message>
        <source>编辑</source>
        <translation>Edit</translation>
    </message>
    <message>
        <source> X 0.01 秒</source>
        <translation> X 0.01 sec</translation>
    </message>
    <message>
        <source>尺寸:</source>
        <translation>Size:</translation>
    </message>
    <message>
        <source>提醒</source>
        <translation>Infomation</translation>
    </message>
    <message>
        <source>请先选中帧</source>
        <translation>Please select some frames</translation>
    </message>
    <message>
        <source>不能删除所有的帧</source>
        <translation>Cannot delete all frames</translation>
    </message>
    <message>
        <source>错误</source>
        <translation>Error</translation>
    </message>
    <message>
        <source>输出尺寸太小</source>
        <translation>Outpur size is too small</translation>
    </message>
    <message>
        <source>在第 %1 帧之前</source>
        <translation>Before Frame  %1 </translation>
    </message>
    <message>
        <source>在第 %1 帧之后</source>
        <translation>After Frame  %1 </translation>
    </message>
    <message>
        <source>打开图片</source>
        <translation>Open Image</translation>
    </message>
    <message>
        <source>无法读取图片：%1</source>
        <translation>Cannot read the image: %1</translation>
    </message>
    <message>
        <source>内存不足，无法插入图片：%1</source>
        <translation>Out of memory: the image could not be inserted: %1</translation>
    </message>
    <message>
        <source>共有%1帧，Tavrel一次最多只能生成%2帧。
GIF只会包含前%2帧（第1帧到第%2帧），后面的%3帧不会在GIF里。</source>
        <translation>There are %1 frames; Tavrel puts at most %2 into one GIF.
The GIF will hold only the first %2 (frames 1 to %2); the last %3 will be left out.</translation>
    </message>
    <message>
        <source>生成前%1帧</source>
        <translation>Create the First %1</translation>
    </message>
    <message>
        <source>返回编辑</source>
        <translation>Back to Editing</translation>
    </message>
</context>
<context>
    <name>GifIntervalDialog</name>
    <message>
        <source> X 0.01 秒</source>
        <translation> X 0.01 sec</translation>
    </message>
    <message>
        <source>调整选中帧的播放时间</source>
        <translation>Adjust interval of selected frames</translation>
    </message>
</context>
<context>
    <name>ClickOverlay</name>
    <message>
        <source>Wayland会话不允许程序读取其他窗口的鼠标点击。</source>
        <translation>A Wayland session does not let programs read mouse clicks in other windows.</translation>
    </message>
    <message>
        <source>只有在X11会话中才能显示鼠标点击。</source>
        <translation>Mouse clicks can be highlighted only in an X11 session.</translation>
    </message>
    <message>
        <source>X服务器不提供XInput 2扩展，无法读取鼠标点击。</source>
        <translation>The X server does not offer the XInput 2 extension, so mouse clicks cannot be read.</translation>
    </message>
    <message>
        <source>本程序构建时未带XInput支持，无法读取鼠标点击。</source>
        <translation>This build of the program has no XInput support, so mouse clicks cannot be read.</translation>
    </message>
</context>
<context>
    <name>CursorOverlay</name>
    <message>
        <source>只有在X11会话中才能录制鼠标指针。</source>
        <translation>The mouse pointer can be recorded only in an X11 session.</translation>
    </message>
    <message>
        <source>X服务器不提供XFixes扩展，无法读取鼠标指针。</source>
        <translation>The X server does not offer the XFixes extension, so the mouse pointer cannot be read.</translation>
    </message>
    <message>
        <source>本程序构建时未带XFixes支持，无法读取鼠标指针。</source>
        <translation>This build of the program has no XFixes support, so the mouse pointer cannot be read.</translation>
    </message>
    <message>
        <source>在Wayland会话中，录制需要本程序通过XWayland运行。</source>
        <translation>In a Wayland session, recording needs the program to run through XWayland.</translation>
    </message>
    <message>
        <source>桌面没有提供屏幕录制门户，无法录制鼠标指针。</source>
        <translation>The desktop offers no screen-cast portal, so the mouse pointer cannot be recorded.</translation>
    </message>
</context>
<context>
    <name>ExportFormats</name>
    <message>
        <source>另存为</source>
        <translation>Save As</translation>
    </message>
    <message>
        <source>正在保存 %1</source>
        <translation>Saving %1</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>保存失败</source>
        <translation>Save Failed</translation>
    </message>
    <message>
        <source>无法保存到 %1：%2</source>
        <translation>Could not save to %1: %2</translation>
    </message>
    <message>
        <source>无法保存到 %1：本机的 libavcodec 没有 %2 编码器。</source>
        <translation>Could not save to %1: this system's libavcodec has no %2 encoder.</translation>
    </message>
</context>
<context>
    <name>WebpOptionsDialog</name>
    <message>
        <source>WebP 选项</source>
        <translation>WebP Options</translation>
    </message>
    <message>
        <source>无损（与原帧完全相同）</source>
        <translation>Lossless (identical to the frames)</translation>
    </message>
    <message>
        <source>有损，质量：</source>
        <translation>Lossy, quality:</translation>
    </message>
</context>
<context>
    <name>Countdown</name>
    <message>
        <source>倒计时</source>
        <translation>Countdown</translation>
    </message>
    <message>
        <source>%1 秒</source>
        <translation>%1 sec</translation>
    </message>
</context>
<context>
    <name>GlobalShortcuts</name>
    <message>
        <source>Wayland会话不允许程序接收全局快捷键。
可以在桌面的键盘设置中把快捷键绑定到命令“tavrel --toggle”和“tavrel --pause”。</source>
        <translation>A Wayland session does not let programs receive global shortcuts.
Bind keys to the commands “tavrel --toggle” and “tavrel --pause” in the desktop's keyboard settings instead.</translation>
    </message>
    <message>
        <source>只有在X11会话中才能使用全局快捷键。</source>
        <translation>Global shortcuts are available only in an X11 session.</translation>
    </message>
</context>
<context>
    <name>PortalShortcuts</name>
    <message>
        <source>开始/结束录制</source>
        <translation>Start/end recording</translation>
    </message>
    <message>
        <source>暂停/继续录制</source>
        <translation>Pause/resume recording</translation>
    </message>
</context>
<context>
    <name>ShortcutsDialog</name>
    <message>
        <source>全局快捷键</source>
        <translation>Global Shortcuts</translation>
    </message>
    <message>
        <source>启用全局快捷键</source>
        <translation>Enable global shortcuts</translation>
    </message>
    <message>
        <source>开始/结束：</source>
        <translation>Start/End:</translation>
    </message>
    <message>
        <source>暂停/继续：</source>
        <translation>Pause/Resume:</translation>
    </message>
    <message>
        <source>全局快捷键在其他程序有焦点时也有效，这些按键就不再传给其他程序。</source>
        <translation>Global shortcuts work while another program has the focus, and these keys no longer reach other programs.</translation>
    </message>
    <message>
        <source>快捷键“%1”需要包含Ctrl、Alt或Super键。</source>
        <translation>The shortcut “%1” needs Ctrl, Alt or Super.</translation>
    </message>
    <message>
        <source>两个快捷键不能相同。</source>
        <translation>The two shortcuts must differ.</translation>
    </message>
    <message>
        <source>快捷键 %1 已被其他程序占用，Tavrel无法使用。请换一个快捷键。</source>
        <translation>The shortcut %1 is already held by another program; Tavrel cannot use it. Please choose another one.</translation>
    </message>
    <message>
        <source>桌面可能为这些快捷键分配其他按键，实际的按键以桌面的键盘设置为准。</source>
        <translation>The desktop may assign other keys to these shortcuts; the desktop's keyboard settings show the keys in use.</translation>
    </message>
</context>
<context>
    <name>SingleInstance</name>
    <message>
        <source>开始录制</source>
        <translation>Start recording</translation>
    </message>
    <message>
        <source>结束录制</source>
        <translation>End recording</translation>
    </message>
    <message>
        <source>未录制时开始录制，录制中则结束录制</source>
        <translation>Start recording when idle, end it while recording</translation>
    </message>
    <message>
        <source>暂停或继续录制</source>
        <translation>Pause or resume recording</translation>
    </message>
    <message>
        <source>Tavrel已在运行时，选项和FILE.gif交给正在运行的窗口。</source>
        <translation>When Tavrel is already running, the options and FILE.gif go to its window.</translation>
    </message>
    <message>
        <source>tavrel：无法把命令交给正在运行的Tavrel：%1</source>
        <translation>tavrel: could not hand the command to the running Tavrel: %1</translation>
    </message>
    <message>
        <source>tavrel：找不到会话总线，本程序独立运行。</source>
        <translation>tavrel: no session bus; running on its own.</translation>
    </message>
    <message>
        <source>正在运行的Tavrel不认识命令“%1”。</source>
        <translation>The running Tavrel does not know the command “%1”.</translation>
    </message>
</context>
<context>
    <name>ScreenCastStart</name>
    <message>
        <source>屏幕录制门户没有给出PipeWire连接。</source>
        <translation>The screen-cast portal gave no PipeWire connection.</translation>
    </message>
    <message>
        <source>桌面没有提供屏幕录制门户（xdg-desktop-portal的ScreenCast接口），在Wayland会话中无法录制屏幕。
请安装xdg-desktop-portal和与桌面相配的后端（GNOME、KDE或wlroots），详见README。</source>
        <translation>The desktop offers no screen-cast portal (the ScreenCast interface of xdg-desktop-portal), so the screen cannot be recorded in a Wayland session.
Install xdg-desktop-portal and the backend that suits the desktop (GNOME, KDE or wlroots); the README says more.</translation>
    </message>
    <message>
        <source>屏幕录制未获允许，没有开始录制。</source>
        <translation>Screen recording was not allowed; nothing was recorded.</translation>
    </message>
    <message>
        <source>无法开始屏幕录制：%1</source>
        <translation>Screen recording could not start: %1</translation>
    </message>
</context>
</TS>
