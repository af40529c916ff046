#!/usr/bin/python3
"""Writes the split-tunnel engine's built-in lists (src/client/routing/builtin/).

    /usr/bin/python3 tools/gen_builtin_lists.py [--from DIR]

Country ranges come from the `geoip` file of Debian's tor-geoipdb (IPFire
Location data); ad and tracker names are checked against the EasyList and
EasyPrivacy rules shipped in webext-ublock-origin-firefox. Without --from the
two packages are fetched with `apt-get download` into a temporary folder and
unpacked there; nothing is installed. DIR is a folder both packages were
unpacked into (dpkg-deb -x). The output is committed, so no build needs the
packages.
"""
import argparse
import collections
import glob
import heapq
import ipaddress
import os
import pathlib
import re
import subprocess
import sys
import tempfile

TOP = pathlib.Path(__file__).resolve().parent.parent
OUT = TOP / "src/client/routing/builtin"
PACKAGES = ["tor-geoipdb", "webext-ublock-origin-firefox"]

# Countries in the order the engine's map lists them.
COUNTRIES = ["CN", "HK", "SG", "JP", "KR", "TW"]
# The "CN" list keeps a fixed length: its largest blocks are halved (the same
# addresses, more entries) until it has this many.
CN_ENTRIES = 8788
MIN_PREFIX, MAX_PREFIX = 8, 26

# Domains of services based in the country of the "CN" ranges. A few names
# belong to two categories and are listed under both; the set stores them once.
CN_DOMAINS = {
    "search and portals": """
        baidu.com bdstatic.com bdimg.com baidustatic.com baidupcs.com baidubce.com bcebos.com
        bdydns.com shifen.com hao123.com sogou.com so.com 360.cn 360.com qihoo.com sm.cn 2345.com
        sina.com.cn sina.cn sinaimg.cn sohu.com sohucs.com 163.com 126.net 127.net netease.com
        ifeng.com ifengimg.com qq.com gtimg.cn gtimg.com qpic.cn qlogo.cn idqqimg.com tencent.com
        china.com china.com.cn huanqiu.com
    """,
    "news": """
        people.com.cn xinhuanet.com news.cn cctv.com cntv.cn chinadaily.com.cn chinanews.com.cn
        thepaper.cn gmw.cn youth.cn cri.cn ce.cn cnr.cn caixin.com toutiao.com toutiaoimg.com
    """,
    "social networks and communities": """
        weibo.com weibo.cn weibocdn.com wechat.com weixinbridge.com zhihu.com zhimg.com douban.com
        doubanio.com xiaohongshu.com xhscdn.com tianya.cn hupu.com csdn.net cnblogs.com jianshu.com
        oschina.net gitee.com 51cto.com dxy.cn
    """,
    "video, live streaming and music": """
        bilibili.com hdslb.com biliapi.net bilivideo.com iqiyi.com qiyipic.com iqiyipic.com youku.com
        ykimg.com tudou.com mgtv.com hitv.com le.com pptv.com acfun.cn migu.cn miguvideo.com
        douyin.com douyinpic.com douyinvod.com snssdk.com pstatp.com ixigua.com bytedance.com
        byteimg.com kuaishou.com gifshow.com yximgs.com huya.com huyaimg.com douyu.com douyucdn.cn
        yy.com immomo.com kugou.com kuwo.cn ximalaya.com lizhi.fm qingting.fm tencentmusic.com
    """,
    "e-commerce and services": """
        taobao.com tmall.com alicdn.com alibaba.com alibaba-inc.com 1688.com taobaocdn.com tbcdn.cn
        mmstat.com goofish.com etao.com fliggy.com koubei.com ele.me jd.com jd.hk 360buyimg.com
        pinduoduo.com yangkeduo.com pddpic.com meituan.com meituan.net dianping.com suning.com
        suning.cn vip.com vipshop.com dangdang.com gome.com.cn kaola.com jumei.com mogujie.com
        vancl.com yhd.com womai.com ctrip.com qunar.com 12306.cn ly.com tuniu.com mafengwo.cn
        didiglobal.com xiaojukeji.com 58.com ganji.com anjuke.com ke.com lianjia.com autohome.com.cn
        yiche.com zhaopin.com 51job.com liepin.com zhipin.com
    """,
    "payment": """
        alipay.com alipayobjects.com tenpay.com unionpay.com 95516.com jdpay.com lakala.com
        yeepay.com chinapay.com mybank.cn webank.com
    """,
    "maps": """
        amap.com autonavi.com mapbar.com tianditu.gov.cn
    """,
    "cloud storage and office": """
        weiyun.com 115.com 123pan.com aliyundrive.com alipan.com lanzou.com ctfile.com
        jianguoyun.com wps.cn kingsoft.com youdao.com ydstatic.com dingtalk.com teambition.com
        yuque.com feishu.cn feishucdn.com tapd.cn xunlei.com sandai.net iflytek.com
    """,
    "games": """
        mihoyo.com 4399.com 7k7k.com 37.com 17173.com perfectworld.com wegame.com.cn
    """,
    "reading and finance news": """
        qidian.com zongheng.com eastmoney.com 10jqka.com.cn xueqiu.com hexun.com jrj.com.cn
        cnstock.com sse.com.cn szse.cn
    """,
    "banks": """
        icbc.com.cn ccb.com boc.cn bankofchina.com abchina.com bankcomm.com cmbchina.com psbc.com
        cib.com.cn spdb.com.cn citicbank.com cebbank.com cmbc.com.cn hxb.com.cn cgbchina.com.cn
        pingan.com bankofbeijing.com.cn bosc.cn webank.com
    """,
    "carriers": """
        10086.cn chinamobile.com chinaunicom.com chinaunicom.cn 10010.com 189.cn
        chinatelecom.com.cn ctyun.cn 10099.com.cn
    """,
    "logistics": """
        sf-express.com zto.com yto.net.cn sto.cn yundaex.com ems.com.cn chinapost.com.cn deppon.com
        jtexpress.cn cainiao.com kuaidi100.com zjs.com.cn jdl.com
    """,
    "retailers": """
        alipay.com yonghui.com.cn wumart.com rt-mart.com.cn carrefour.com.cn bl.com suning.com jd.com
    """,
    "device and appliance makers": """
        xiaomi.com mi.com miui.com huawei.com hicloud.com vmall.com hihonor.com oppo.com heytap.com
        vivo.com.cn lenovo.com.cn lenovomm.com haier.com midea.com gree.com hisense.com tcl.com
        dji.com meizu.com zte.com.cn apple.com.cn icloud.com.cn msn.cn sony.com.cn panasonic.cn
        zol.com.cn philips.com.cn siemens.com.cn nvidia.cn intel.cn
    """,
    "cloud, content delivery and DNS": """
        aliyun.com aliyuncs.com alikunlun.com myqcloud.com qcloud.com tencentcloudapi.com
        tencent-cloud.net huaweicloud.com myhuaweicloud.com volcengine.com volccdn.com bytecdn.cn
        jdcloud.com ksyun.com ksyuncdn.com baishancloud.com bsgslb.cn chinacache.com chinacache.net
        wangsu.com chinanetcenter.com qiniu.com qiniucdn.com qbox.me clouddn.com upyun.com
        upaiyun.com cdn20.com bootcdn.cn staticfile.org dnspod.cn dnspod.com alidns.com 114dns.com
        huawei.com
    """,
    "certificate authorities": """
        cfca.com.cn wosign.com trustasia.com gdca.com.cn sheca.com cnnic.cn cnnic.net.cn
    """,
    "browsers and security": """
        ucweb.com uc.cn maxthon.cn duba.net liebao.cn qianxin.com
    """,
}

# International services that always go through the tunnel; the last line
# holds the six ad and analytics hosts that are also on the ad list.
FORCE_TUNNEL_DOMAINS = """
    google.com google.com.hk googleapis.com gstatic.com googleusercontent.com googlevideo.com
    ggpht.com gmail.com blogger.com blogspot.com youtube.com ytimg.com youtu.be duckduckgo.com
    yahoo.com facebook.com fbcdn.net instagram.com cdninstagram.com threads.net twitter.com x.com
    twimg.com t.co reddit.com redd.it tumblr.com pinterest.com linkedin.com quora.com medium.com
    whatsapp.com whatsapp.net messenger.com telegram.org telegram.me t.me signal.org discord.com
    discord.gg discordapp.com discordapp.net line.me openai.com chatgpt.com oaistatic.com
    oaiusercontent.com anthropic.com claude.ai perplexity.ai poe.com character.ai github.com
    githubusercontent.com githubassets.com github.io gitlab.com bitbucket.org stackoverflow.com
    wikipedia.org wikimedia.org archive.org netflix.com nflxvideo.net spotify.com twitch.tv
    hulu.com disneyplus.com primevideo.com vimeo.com dailymotion.com soundcloud.com nytimes.com bbc.com bbc.co.uk reuters.com
    bloomberg.com wsj.com theguardian.com cnn.com apnews.com dw.com
    google-analytics.com googletagmanager.com googlesyndication.com googleadservices.com
    googletagservices.com ads-twitter.com
"""

# Ad and tracker hosts; each one must be the anchor of an EasyList or
# EasyPrivacy blocking rule.
AD_COUNT = 204
AD_DOMAINS = {
    "search engines and portals": """
        doubleclick.net google-analytics.com googletagmanager.com googlesyndication.com
        googleadservices.com googletagservices.com 2mdn.net pagead2.googlesyndication.com
        bat.bing.com bat.bing.net adsdk.bing.net adsdk.microsoft.com clarity.ms mc.yandex.ru
        an.yandex.ru adfox.yandex.ru adsdk.yandex.ru bs.yandex.ru awaps.yandex.net
        appmetrica.yandex.com analytics.mobile.yandex.net yandexadexchange.net adfox.ru
        ads.yahoo.com analytics.yahoo.com beap.gemini.yahoo.com advertising.com adtechus.com
        ad.daum.net
    """,
    "social networks": """
        connect.facebook.net pixel.facebook.com analytics.facebook.com ads-twitter.com
        ads.linkedin.com analytics.tiktok.com analytics-sg.tiktok.com tr.snapchat.com sc-static.net
        ct.pinterest.com trk.pinterest.com analytics.pinterest.com events.redditmedia.com
        alb.reddit.com events.reddit.com
    """,
    "ad exchanges and networks": """
        adnxs.com adnxs-simple.com amazon-adsystem.com rubiconproject.com pubmatic.com openx.net
        casalemedia.com indexww.com criteo.com criteo.net taboola.com outbrain.com adsrvr.org
        mathtag.com bidswitch.net smartadserver.com contextweb.com sovrn.com lijit.com
        sharethrough.com triplelift.com 33across.com media.net yieldmo.com teads.tv spotxchange.com
        springserve.com adform.net adition.com flashtalking.com innovid.com moatads.com
        doubleverify.com adsafeprotected.com turn.com rlcdn.com tapad.com agkn.com adroll.com
        yieldlab.net stickyadstv.com gumgum.com zemanta.com revcontent.com mgid.com
        propellerads.com popads.net popcash.net exoclick.com juicyads.com trafficjunky.net
        adcash.com zedo.com undertone.com dotomi.com emxdgt.com 1rx.io smaato.net adswizz.com
        addthis.com quantcount.com bluekai.com exelator.com krxd.net demdex.net everesttech.net
        omtrdc.net 2o7.net adzerk.net carbonads.com buysellads.com infolinks.com
        improvedigital.com 3lift.com
        id5-sync.com liadm.com crwdcntrl.net taboolasyndication.com
        adskeeper.com adsterra.com bidr.io rfihub.com ml314.com adgrx.com simpli.fi tremorhub.com
        unrulymedia.com adkernel.com weborama.fr gemius.pl
    """,
    "analytics": """
        scorecardresearch.com quantserve.com chartbeat.com chartbeat.net mixpanel.com segment.io
        segment.com cxense.com permutive.com amplitude.com heapanalytics.com kissmetrics.com nr-data.net newrelic.com statcounter.com
        histats.com hs-analytics.net mktoresp.com bounceexchange.com comscore.com imrworldwide.com
        webtrends.com webtrendslive.com coremetrics.com sitemeter.com getclicky.com woopra.com
        kameleoon.eu dynatrace.com tealiumiq.com ensighten.com qualtrics.com piwik.pro
        matomo.cloud plausible.io
    """,
    "visitor recording": """
        hotjar.com hotjar.io mouseflow.com crazyegg.com fullstory.com luckyorange.com
        luckyorange.net inspectlet.com smartlook.com sessioncam.com quantummetric.com
        contentsquare.net decibelinsight.net clicktale.net glassboxdigital.io logrocket.io
        lr-ingest.io
    """,
    "mobile advertising and attribution kits": """
        adjust.com app.adjust.com branch.io singular.net flurry.com adcolony.com admob.com
        adsmoloco.com analytics.pangle-ads.com cv.tenjin.cc telemetry.sdk.inmobi.com
    """,
    "television platforms": """
        samsungads.com samsungacr.com ads.samsung.com lgsmartad.com alphonso.tv
        al-smetrics.vizio.com fwmrm.net
    """,
}


def words(block):
    return block.split()


def fetch(workdir):
    """apt-get download both packages into workdir and unpack them there."""
    subprocess.run(["apt-get", "download", *PACKAGES], cwd=workdir, check=True)
    for deb in glob.glob(os.path.join(workdir, "*.deb")):
        subprocess.run(["dpkg-deb", "-x", deb, os.path.join(workdir, "root")], check=True)
    return os.path.join(workdir, "root")


def package_version(root, name):
    """Version of an unpacked package, from its Debian changelog's first line."""
    import gzip
    with gzip.open(os.path.join(root, "usr/share/doc", name, "changelog.Debian.gz"), "rt") as f:
        m = re.match(r"\S+ \(([^)]+)\)", f.readline())
    return m.group(1)


def country_ranges(geoip):
    ranges = collections.defaultdict(list)
    generated = None
    with open(geoip) as f:
        for line in f:
            if line.startswith("#"):
                m = re.match(r"#\s*Generated:\s*(.+)", line)
                if m:
                    generated = m.group(1).strip()
                continue
            if line.strip():
                lo, hi, cc = line.strip().split(",")
                ranges[cc].append((int(lo), int(hi)))
    return ranges, generated


def networks(ranges):
    """Merged ranges cut into CIDR blocks with prefixes MIN_PREFIX..MAX_PREFIX."""
    merged = []
    for lo, hi in sorted(ranges):
        if merged and lo <= merged[-1][1] + 1:
            merged[-1][1] = max(merged[-1][1], hi)
        else:
            merged.append([lo, hi])
    out = []
    for lo, hi in merged:
        for net in ipaddress.summarize_address_range(ipaddress.IPv4Address(lo), ipaddress.IPv4Address(hi)):
            if MIN_PREFIX <= net.prefixlen <= MAX_PREFIX:
                out.append(net)
    return out


def halve_to(nets, count):
    """Splits the largest blocks (lowest address first) until there are `count`."""
    heap = [(n.prefixlen, int(n.network_address), n) for n in nets]
    heapq.heapify(heap)
    while len(heap) < count:
        _, _, n = heapq.heappop(heap)
        if n.prefixlen >= MAX_PREFIX:
            sys.exit("cannot halve further")
        for half in n.subnets(prefixlen_diff=1):
            heapq.heappush(heap, (half.prefixlen, int(half.network_address), half))
    return [n for _, _, n in heap]


def rule_anchors(paths):
    """Host names that a blocking rule of the lists is anchored at (||name^...)."""
    anchors = set()
    for p in paths:
        with open(p, encoding="utf-8") as f:
            for line in f:
                m = re.match(r"\|\|([a-z0-9.-]+)\^", line)
                if m:
                    anchors.add(m.group(1))
    return anchors


def check_name(name):
    labels = name.split(".")
    if not (2 <= len(labels) <= 7) or any(not l for l in labels) or name != name.lower() or not name.isascii() or "*" in name:
        sys.exit(f"bad name {name!r}")


def write_lines(path, lines):
    path.write_text("".join(l + "\n" for l in lines))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--from", dest="root", help="folder both packages were unpacked into")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        root = args.root or fetch(tmp)
        generate(root)


def generate(root):
    OUT.mkdir(parents=True, exist_ok=True)
    geoip = os.path.join(root, "usr/share/tor/geoip")
    ranges, generated = country_ranges(geoip)
    counts = {}
    for cc in COUNTRIES:
        nets = networks(ranges[cc])
        if cc == "CN":
            if len(nets) > CN_ENTRIES:
                sys.exit(f"CN has {len(nets)} blocks, more than {CN_ENTRIES}")
            nets = halve_to(nets, CN_ENTRIES)
        nets.sort(key=lambda n: int(n.network_address))
        for a, b in zip(nets, nets[1:]):
            assert int(a.broadcast_address) < int(b.network_address)
        write_lines(OUT / f"{cc.lower()}_networks.txt", [str(n) for n in nets])
        counts[cc] = (len(nets), str(nets[0]), str(nets[-1]))

    cn = [n for cat in CN_DOMAINS.values() for n in words(cat)]
    force = words(FORCE_TUNNEL_DOMAINS)
    ublock = glob.glob(os.path.join(root, "usr/share/mozilla/extensions/*/*/assets/thirdparties/easylist"))[0]
    anchors = rule_anchors([os.path.join(ublock, "easylist.txt"), os.path.join(ublock, "easyprivacy.txt")])
    candidates = [n for cat in AD_DOMAINS.values() for n in words(cat)]
    if len(set(candidates)) != len(candidates):
        sys.exit("ad candidate listed twice: " + str([n for n, c in collections.Counter(candidates).items() if c > 1]))
    missing = [n for n in candidates if n not in anchors]
    if missing:
        sys.exit(f"not anchors of a rule: {missing}")
    ad = candidates
    if len(ad) != AD_COUNT:
        sys.exit(f"ad list: {len(ad)} names")

    for n in cn + force + ad:
        check_name(n)
    dup = [n for n, c in collections.Counter(cn).items() if c > 1]
    if len(cn) != 348 or len(set(cn)) != 343 or len(dup) != 5:
        sys.exit(f"CN list: {len(cn)} names, {len(set(cn))} distinct, twice: {dup}")
    if len(force) != 88 or len(set(force)) != 88:
        sys.exit(f"force-tunnel list: {len(force)} names, {len(set(force))} distinct")
    if len(set(ad) & set(force)) != 6 or set(cn) & (set(ad) | set(force)):
        sys.exit(f"overlaps: ad/force {sorted(set(ad) & set(force))}, cn {sorted(set(cn) & (set(ad) | set(force)))}")
    for name, where in [("baidu.com", cn), ("doubleclick.net", ad), ("github.com", force),
                        ("google-analytics.com", ad), ("google-analytics.com", force)]:
        assert name in where, name

    write_lines(OUT / "cn_domains.txt", cn)
    write_lines(OUT / "ad_domains.txt", ad)
    write_lines(OUT / "force_tunnel_domains.txt", force)

    geo_version = package_version(root, "tor-geoipdb")
    ub_version = package_version(root, "webext-ublock-origin-firefox")
    table = "\n".join(f"  {cc}  {n:5d} entries  {first} .. {last}" for cc, (n, first, last) in counts.items())
    (OUT / "NOTICE").write_text(f"""Built-in lists of the split-tunnel engine
=========================================

Written by tools/gen_builtin_lists.py; do not edit by hand.

Country ranges (*_networks.txt)
  Source: the `geoip` file of the Debian package tor-geoipdb {geo_version},
  converted by Tor's geoip-db-tool from the IPFire Location database
  (https://location.ipfire.org/), export generated {generated}.
  Licence: Creative Commons Attribution-ShareAlike 4.0 (CC BY-SA 4.0).
  Each country's ranges were merged, cut into CIDR blocks and blocks with
  prefixes 8 to 26 kept. The "CN" list's largest blocks were halved until it
  held {CN_ENTRIES} entries; that changes the entries, not the addresses.
  The data is approximate: which addresses a country holds, and the other
  lists' lengths and ends, are those of this export, and allocations change.
{table}

Ad and tracker names (ad_domains.txt)
  Chosen by category (ad networks and exchanges, analytics, attribution,
  visitor recording, mobile advertising kits, television platforms); every
  name is the anchor of a blocking rule of EasyList or EasyPrivacy as shipped
  in the Debian package webext-ublock-origin-firefox {ub_version}
  (EasyList authors; licence GPL-3+ or CC BY-SA 3.0+).

Country sites and always-tunnelled names (cn_domains.txt, force_tunnel_domains.txt)
  Chosen by hand by category. cn_domains.txt lists {len(cn)} names, {len(set(cn))} distinct
  (five belong to two categories and appear twice).
""")


if __name__ == "__main__":
    main()
