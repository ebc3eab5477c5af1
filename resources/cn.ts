<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>AboutDialog</name>
    <message>
        <source>关于</source>
        <translation>关于</translation>
    </message>
    <message>
        <source>网站：</source>
        <translation>网站：</translation>
    </message>
    <message>
        <source>支持：</source>
        <translation>支持：</translation>
    </message>
</context>
<context>
    <name>MainDialog</name>
    <message>
        <source>窗口置顶</source>
        <translation>窗口置顶</translation>
    </message>
    <message>
        <source>开始</source>
        <translation>开始</translation>
    </message>
    <message>
        <source>结束</source>
        <translation>结束</translation>
    </message>
    <message>
        <source>录制频率</source>
        <translation>录制频率</translation>
    </message>
    <message>
        <source>25 帧/秒</source>
        <translation>25 帧/秒</translation>
    </message>
    <message>
        <source>20 帧/秒</source>
        <translation>20 帧/秒</translation>
    </message>
    <message>
        <source>15 帧/秒</source>
        <translation>15 帧/秒</translation>
    </message>
    <message>
        <source>10 帧/秒</source>
        <translation>10 帧/秒</translation>
    </message>
    <message>
        <source>5 帧/秒</source>
        <translation>5 帧/秒</translation>
    </message>
    <message>
        <source>3 帧/秒</source>
        <translation>3 帧/秒</translation>
    </message>
    <message>
        <source>1 帧/秒</source>
        <translation>1 帧/秒</translation>
    </message>
    <message>
        <source>打开Gif文件</source>
        <translation>打开Gif文件</translation>
    </message>
    <message>
        <source>关于</source>
        <translation>关于</translation>
    </message>
    <message>
        <source>Notice</source>
        <translation>提醒</translation>
    </message>
    <message>
        <source>App is encoding...
Please wait.</source>
        <translation>正在生成Gif...
请稍等。</translation>
    </message>
    <message>
        <source>打开Gif</source>
        <translation>打开Gif</translation>
    </message>
    <message>
        <source>文件读取进度</source>
        <translation>文件读取进度</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>取消</translation>
    </message>
    <message>
        <source>进度</source>
        <translation>进度</translation>
    </message>
    <message>
        <source>捕获区域太小（%1 x %2）：宽和高都至少需要%3像素。
请把窗口放大后再开始。</source>
        <translation>捕获区域太小（%1 x %2）：宽和高都至少需要%3像素。
请把窗口放大后再开始。</translation>
    </message>
    <message>
        <source>已录满%1帧，这是Tavrel一次能生成的最多帧数，录制已自动结束。</source>
        <translation>已录满%1帧，这是Tavrel一次能生成的最多帧数，录制已自动结束。</translation>
    </message>
    <message>
        <source>录制鼠标指针</source>
        <translation>录制鼠标指针</translation>
    </message>
    <message>
        <source>暂停</source>
        <translation>暂停</translation>
    </message>
    <message>
        <source>继续</source>
        <translation>继续</translation>
    </message>
    <message>
        <source>暂停或继续录制（P）</source>
        <translation>暂停或继续录制（P）</translation>
    </message>
    <message>
        <source>已暂停</source>
        <translation>已暂停</translation>
    </message>
    <message>
        <source>无法读取GIF文件：%1</source>
        <translation>无法读取GIF文件：%1</translation>
    </message>
    <message>
        <source>文件中没有可以读取的帧：%1</source>
        <translation>文件中没有可以读取的帧：%1</translation>
    </message>
    <message>
        <source>文件不存在：%1</source>
        <translation>文件不存在：%1</translation>
    </message>
    <message>
        <source>内存不足，无法打开GIF文件：%1</source>
        <translation>内存不足，无法打开GIF文件：%1</translation>
    </message>
    <message>
        <source>内存不足，无法为%1帧打开帧编辑器。</source>
        <translation>内存不足，无法为%1帧打开帧编辑器。</translation>
    </message>
    <message>
        <source>屏幕录制不可用</source>
        <translation>屏幕录制不可用</translation>
    </message>
    <message>
        <source>当前的Wayland会话不允许程序读取屏幕内容，录制只会得到空白帧。
请在X11会话（Xorg）中运行本程序。</source>
        <translation>当前的Wayland会话不允许程序读取屏幕内容，录制只会得到空白帧。
请在X11会话（Xorg）中运行本程序。</translation>
    </message>
    <message>
        <source>无法读取屏幕内容，录制已取消。</source>
        <translation>无法读取屏幕内容，录制已取消。</translation>
    </message>
    <message>
        <source>未检测到合成管理器：捕获区域显示为黑色，录下的也只会是黑色。
请打开桌面的窗口合成功能，或启动一个合成管理器（例如 xcompmgr）。</source>
        <translation>未检测到合成管理器：捕获区域显示为黑色，录下的也只会是黑色。
请打开桌面的窗口合成功能，或启动一个合成管理器（例如 xcompmgr）。</translation>
    </message>
</context>
<context>
    <name>QWidget</name>
    <message>
        <source>开始</source>
        <translation>开始</translation>
    </message>
    <message>
        <source>编辑</source>
        <translation>编辑</translation>
    </message>
    <message>
        <source>生成动画</source>
        <translation>生成动画</translation>
    </message>
    <message>
        <source>OK</source>
        <translation type="unfinished"></translation>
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
        <translation>原始尺寸:</translation>
    </message>
    <message>
        <source>输出尺寸:</source>
        <translation>输出尺寸:</translation>
    </message>
</context>
<context>
    <name>PreviewDialog</name>
    <message>
        <source>编辑</source>
        <translation>编辑</translation>
    </message>
    <message>
        <source>压缩</source>
        <translation>压缩</translation>
    </message>
    <message>
        <source>另存为</source>
        <translation>另存为</translation>
    </message>
    <message>
        <source>invalid gif</source>
        <translation>invalid gif</translation>
    </message>
    <message>
        <source>保存失败</source>
        <translation>保存失败</translation>
    </message>
    <message>
        <source>无法保存到 %1：%2</source>
        <translation>无法保存到 %1：%2</translation>
    </message>
    <message>
        <source>%1 已存在。
要替换它吗？</source>
        <translation>%1 已存在。
要替换它吗？</translation>
    </message>
    <message>
        <source>画质最好但文件最大</source>
        <translation>画质最好但文件最大</translation>
    </message>
    <message>
        <source>画质较好</source>
        <translation>画质较好</translation>
    </message>
    <message>
        <source>画质一般</source>
        <translation>画质一般</translation>
    </message>
    <message>
        <source>画质较差</source>
        <translation>画质较差</translation>
    </message>
    <message>
        <source>画质最差但文件最小</source>
        <translation>画质最差但文件最小</translation>
    </message>
    <message>
        <source>更精细的色彩（较慢）</source>
        <translation>更精细的色彩（较慢）</translation>
    </message>
    <message>
        <source>压缩进度</source>
        <translation>压缩进度</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>取消</translation>
    </message>
    <message>
        <source>压缩失败</source>
        <translation>压缩失败</translation>
    </message>
    <message>
        <source>; 压缩后:</source>
        <translation>; 压缩后:</translation>
    </message>
    <message>
        <source>复制</source>
        <translation>复制</translation>
    </message>
    <message>
        <source>设置</source>
        <translation>设置</translation>
    </message>
    <message>
        <source>生成后自动压缩（无损）</source>
        <translation>生成后自动压缩（无损）</translation>
    </message>
    <message>
        <source>复制失败</source>
        <translation>复制失败</translation>
    </message>
</context>
<context>
    <name>ClipboardCopy</name>
    <message>
        <source>无法读取 %1：%2</source>
        <translation>无法读取 %1：%2</translation>
    </message>
    <message>
        <source>无法在缓存文件夹 %1 中保存副本：%2</source>
        <translation>无法在缓存文件夹 %1 中保存副本：%2</translation>
    </message>
</context>
<context>
    <name>CaptionSettingDlg</name>
    <message>
        <source>字幕设置</source>
        <translation>字幕设置</translation>
    </message>
    <message>
        <source>字幕:</source>
        <translation>字幕:</translation>
    </message>
    <message>
        <source>字幕颜色:</source>
        <translation>字幕颜色:</translation>
    </message>
    <message>
        <source>描边颜色:</source>
        <translation>描边颜色:</translation>
    </message>
    <message>
        <source>选择字体:</source>
        <translation>选择字体:</translation>
    </message>
    <message>
        <source>文本大小:</source>
        <translation>文本大小:</translation>
    </message>
    <message>
        <source>描边宽度:</source>
        <translation>描边宽度:</translation>
    </message>
    <message>
        <source>开始帧:</source>
        <translation>开始帧:</translation>
    </message>
    <message>
        <source>结束帧:</source>
        <translation>结束帧:</translation>
    </message>
</context>
<context>
    <name>GifEditDialog</name>
    <message>
        <source>添加帧</source>
        <translation>添加帧</translation>
    </message>
    <message>
        <source>删除帧</source>
        <translation>删除帧</translation>
    </message>
    <message>
        <source>添加字幕</source>
        <translation>添加字幕</translation>
    </message>
    <message>
        <source>生成GIF</source>
        <translation>生成GIF</translation>
    </message>
    <message>
        <source>尺寸:3000*3000</source>
        <translation>尺寸:3000*3000</translation>
    </message>
    <message>
        <source>编辑</source>
        <translation>编辑</translation>
    </message>
    <message>
        <source> X 0.01 秒</source>
        <translation> X 0.01 秒</translation>
    </message>
    <message>
        <source>尺寸:</source>
        <translation>尺寸:</translation>
    </message>
    <message>
        <source>提醒</source>
        <translation>提醒</translation>
    </message>
    <message>
        <source>请先选中帧</source>
        <translation>请先选中帧</translation>
    </message>
    <message>
        <source>不能删除所有的帧</source>
        <translation>不能删除所有的帧</translation>
    </message>
    <message>
        <source>错误</source>
        <translation>错误</translation>
    </message>
    <message>
        <source>输出尺寸太小</source>
        <translation>输出尺寸太小</translation>
    </message>
    <message>
        <source>在第 %1 帧之前</source>
        <translation>在第 %1 帧之前</translation>
    </message>
    <message>
        <source>在第 %1 帧之后</source>
        <translation>在第 %1 帧之后</translation>
    </message>
    <message>
        <source>打开图片</source>
        <translation>打开图片</translation>
    </message>
    <message>
        <source>无法读取图片：%1</source>
        <translation>无法读取图片：%1</translation>
    </message>
    <message>
        <source>共有%1帧，Tavrel一次最多只能生成%2帧。
GIF只会包含前%2帧（第1帧到第%2帧），后面的%3帧不会在GIF里。</source>
        <translation>共有%1帧，Tavrel一次最多只能生成%2帧。
GIF只会包含前%2帧（第1帧到第%2帧），后面的%3帧不会在GIF里。</translation>
    </message>
    <message>
        <source>生成前%1帧</source>
        <translation>生成前%1帧</translation>
    </message>
    <message>
        <source>返回编辑</source>
        <translation>返回编辑</translation>
    </message>
</context>
<context>
    <name>GifIntervalDialog</name>
    <message>
        <source> X 0.01 秒</source>
        <translation> X 0.01 秒</translation>
    </message>
    <message>
        <source>调整选中帧的播放时间</source>
        <translation>调整选中帧的播放时间</translation>
    </message>
</context>
<context>
    <name>CursorOverlay</name>
    <message>
        <source>Wayland会话不允许程序读取鼠标指针。</source>
        <translation>Wayland会话不允许程序读取鼠标指针。</translation>
    </message>
    <message>
        <source>只有在X11会话中才能录制鼠标指针。</source>
        <translation>只有在X11会话中才能录制鼠标指针。</translation>
    </message>
    <message>
        <source>X服务器不提供XFixes扩展，无法读取鼠标指针。</source>
        <translation>X服务器不提供XFixes扩展，无法读取鼠标指针。</translation>
    </message>
    <message>
        <source>本程序构建时未带XFixes支持，无法读取鼠标指针。</source>
        <translation>本程序构建时未带XFixes支持，无法读取鼠标指针。</translation>
    </message>
</context>
<context>
    <name>ExportFormats</name>
    <message>
        <source>另存为</source>
        <translation>另存为</translation>
    </message>
    <message>
        <source>正在保存 %1</source>
        <translation>正在保存 %1</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>取消</translation>
    </message>
    <message>
        <source>保存失败</source>
        <translation>保存失败</translation>
    </message>
    <message>
        <source>无法保存到 %1：%2</source>
        <translation>无法保存到 %1：%2</translation>
    </message>
    <message>
        <source>无法保存到 %1：本机的 libavcodec 没有 %2 编码器。</source>
        <translation>无法保存到 %1：本机的 libavcodec 没有 %2 编码器。</translation>
    </message>
</context>
<context>
    <name>WebpOptionsDialog</name>
    <message>
        <source>WebP 选项</source>
        <translation>WebP 选项</translation>
    </message>
    <message>
        <source>无损（与原帧完全相同）</source>
        <translation>无损（与原帧完全相同）</translation>
    </message>
    <message>
        <source>有损，质量：</source>
        <translation>有损，质量：</translation>
    </message>
</context>
<context>
    <name>Countdown</name>
    <message>
        <source>倒计时</source>
        <translation>倒计时</translation>
    </message>
    <message>
        <source>%1 秒</source>
        <translation>%1 秒</translation>
    </message>
</context>
</TS>
