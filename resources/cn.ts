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
</context>
</TS>
